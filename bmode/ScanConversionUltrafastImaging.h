#pragma once

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>
#include <mutex>
#include <optional>

namespace Velquari
{
	class FrameGeometry;
	class GlGeometricTransform;
	namespace GL
	{
		class ImageProgram;
	}
}

namespace Velquari::US
{
	class ScanConversionMap;
}

namespace Velquari::US
{
	/// Scan-converts pre-scan frames (images laid out as their frame geometry's pre-scan
	/// descriptor: beamformed or B-mode images) into the geometry of the frame, with the fragment
	/// program "ScanConversionUltrafastImagingForward.frag" (bilinear between the pre-scan
	/// samples, which sit at the centres of the pixels tiling the frame; a decimated input's rows
	/// at the depths of the pre-scan rows they were kept from).
	///
	/// The geometry and the ultrasound metadata come from the input's components
	/// (`findSweepMetadata` for a set, the given list in `processImage`); the output geometry and
	/// its image descriptor follow from `computeOutputGeometry`. Each output image is a new GL
	/// texture (not read back) of the input's pixel type, whose texels without a valid input
	/// sample hold `outputMaskValue` (-32768 for int16, NaN for float, else 0); it carries an
	/// `IntensityMask` of that value when the input image has a mask, else a `FanMask` of the
	/// output geometry. An input mask is honoured through its GL form: a texel whose nearest
	/// sample is invalid is masked, and invalid samples take no part in the interpolation. Only
	/// the forward direction exists: input marked scan-converted is refused.
	///
	/// Where OpenGL renders on the CPU (llvmpipe and the like) the same conversion runs as a CPU
	/// loop over a map computed once per geometry (`ScanConversionMap`), into images in CPU
	/// memory; elsewhere the fragment program runs. The environment variable
	/// QUORVANE_SCAN_CONVERSION set to "gl" or "cpu" forces either; it is read on the algorithm's
	/// first conversion.
	///
	/// Construction, `compute` and `processImage` need a current OpenGL context on the calling
	/// thread. One mutex keeps the program's (and the map's) use by several threads apart.
	class ScanConversionUltrafastImaging : public Algorithm, public SequentialImageProcessor
	{
	public:
		static constexpr const char* kLogCategory = "ScanConversionUltrafastImaging";
		/// The name the host's stream executor runs it under.
		static constexpr const char* kDisplayName = "Scan-conversion for Ultrafast Imaging";
		/// Status of `compute` without an input set.
		static constexpr int kMissingInput = 3;
		/// The environment variable that forces the GL ("gl") or the CPU ("cpu") form.
		static constexpr const char* kPathVariable = "QUORVANE_SCAN_CONVERSION";

		/// `input` (not owned) may be null for use through `processImage`. Logs an error when a
		/// given set lacks ultrasound metadata or a frame geometry, or is already scan-converted;
		/// the algorithm is made in any case. Throws std::runtime_error when no resource
		/// repository serves the program.
		explicit ScanConversionUltrafastImaging(const SharedImageSet* input = nullptr);
		~ScanConversionUltrafastImaging() override;

		/// One image stream (any kind): the host's executor running "Scan-conversion for Ultrafast
		/// Imaging" on it. Else the list's first image set, when it is an `UltrasoundSweep` or has
		/// modality 4 and kind 1 to 4, and carries ultrasound metadata not marked scan-converted
		/// and a frame geometry: a new algorithm on it. Nothing for lists of other than one item.
		/// Stored in `*out` unless `out` is null; returns whether the data is compatible.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Converts every image of the input into a new set (status 0; 0 without output for an
		/// empty set, 3 without a set, 1 on a failure, logged, without output).
		void compute() override;
		/// The output set of the last `compute`, once.
		OwningDataList takeOutput() override;

		/// One image with its components: the converted image and a new list holding the output
		/// `UltrasoundMetadata` and a `FrameGeometryMetadata` of the output geometry; on failure
		/// (logged) no image and an empty list.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;

	private:
		/// Defines the "mask" include from `mask`'s GL form (every pixel valid without a mask).
		/// False, logged, with the program disabled, when the mask has no GL form or its include
		/// cannot be built.
		bool attachMask(const std::shared_ptr<Mask>& mask) const;
		/// An `IntensityMask` of `outputMaskValue` when `image` has a mask, else a `FanMask` of `geometry`.
		std::shared_ptr<Mask> createOutputMask(const SharedImage& image, const FrameGeometry& geometry) const;
		void setShaderDefines(const ImageDescriptor& descriptor) const;
		/// Enables the program with the defines and the transform include of `geometry`; null
		/// (logged, program disabled) when the geometry has no GL transform or it cannot be included.
		std::unique_ptr<GlGeometricTransform> prepareProgram(const FrameGeometry& geometry) const;
		/// Renders `image` into a new GL image of `geometry`'s descriptor with the prepared
		/// program; null (logged) when the image cannot be converted.
		std::shared_ptr<SharedImage> convert(SharedImage& image, const FrameGeometry& geometry,
		                                     const GlGeometricTransform& transform) const;
		/// The same with the CPU form, through the map of `geometry` (made when it changes).
		std::shared_ptr<SharedImage> convertOnCpu(SharedImage& image, const FrameGeometry& geometry) const;
		/// Whether `image` goes through the CPU form.
		bool onCpu(const SharedImage& image) const;
		/// Converts with the form that applies: the program prepared and disabled around it, or the map.
		std::shared_ptr<SharedImage> convertWithEitherForm(SharedImage& image, const FrameGeometry& geometry) const;

		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<GL::ImageProgram> m_program;
		/// Whether the CPU form runs (for the pixel types it converts); decided on first use.
		mutable std::optional<bool> m_cpuForm;
		mutable std::unique_ptr<ScanConversionMap> m_map;
		/// Held while the program is configured and run.
		mutable std::mutex m_programMutex;
	};
}
