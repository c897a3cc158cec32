#pragma once

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velquari
{
	/// Resamples images to a target spacing (mm) on every axis.
	///
	/// Along an axis of n samples at spacing s, the output has floor((n - 1) s / t) + 1 samples at
	/// the target spacing t, so it starts at the first input sample and covers no more than the
	/// input; output sample i takes the input at i t / s. Reduction mode 0, the only one, takes the
	/// nearest input sample there (halves up): decimation, which expects the caller to have
	/// low-pass filtered the image. Samples are copied as they are (any pixel type), on the CPU;
	/// an image held only on the GPU is downloaded first.
	///
	/// Settings are made before processing; `processImage` may then run on several threads.
	class ImageResamplingAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		/// `input` (not owned) may be null when the algorithm is used through `processImage`.
		explicit ImageResamplingAlgorithm(const SharedImageSet* input = nullptr);
		~ImageResamplingAlgorithm() override;

		/// Throws std::invalid_argument for modes other than 0.
		void setReductionMode(int mode);
		int reductionMode() const { return m_reductionMode; }
		/// The output spacing (mm); until set, images cannot be processed.
		void setTargetSpacing(const Eigen::Vector3d& spacing) { m_targetSpacing = spacing; }
		const Eigen::Vector3d& targetSpacing() const { return m_targetSpacing; }

		/// Every image of the input set into a new output set (components, modality and
		/// timestamps kept); status 0, or 1 with no output when an image fails.
		void compute() override;
		OwningDataList takeOutput() override;

		/// The resampled image (with the input's mask and modality) and a copy of `components`;
		/// a null image (logged under "ImageResamplingAlgorithm") and an empty list when the
		/// target or the image's spacing is not positive and finite, or for a null image.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;

		/// The input index that each output sample takes along an axis of `count` samples `spacing`
		/// apart, resampled to `targetSpacing` (both positive and finite): what `processImage` keeps.
		static std::vector<int> sourceIndices(int count, double spacing, double targetSpacing);

	private:
		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		int m_reductionMode = 0;
		Eigen::Vector3d m_targetSpacing = Eigen::Vector3d::Zero();
	};
}
