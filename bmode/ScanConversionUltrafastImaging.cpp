/*
 * Scan-converts ultrasound frames into their frame geometry, either for a whole set through
 * compute and takeOutput or one image at a time through processImage. Both paths find the geometry
 * and metadata, derive the output geometry and check memory. They then convert with the GPU
 * program or, where onCpu says so, with a cached ScanConversionMap. On the GPU path prepareProgram
 * must run before convert, and a ProgramDisabler disables the program once conversion ends. The
 * program, the map and the form decision are shared by all calls, and m_programMutex keeps their
 * use by several threads apart.
 */
#include "bmode/ScanConversionUltrafastImaging.h"

#include "bmode/ScanConversionGeometry.h"
#include "bmode/ScanConversionMap.h"
#include "bmode/ScanConversionShader.h"
#include "bmode/SweepMetadata.h"
#include "processing/EmptyImage.h"
#include "processing/WorkingMemory.h"

#include <velquari/Core/Log.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/ImageProgram.h>
#include <velquari/GL/Renderer.h>
#include <velquari/GL/TextureFormat.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>
#include <velquari/US/FanMask.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/GlGeometricTransform.h>
#include <velquari/US/UltrasoundMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace Velquari::US
{
	namespace
	{
		// Together with a kind from 1 to 4, this modality lets createCompatible accept a set that
		// is not an UltrasoundSweep.
		constexpr int kChannelDataModality = 4;

		namespace messages
		{
			constexpr const char* missingMetadata = "Input sweep does not have required metadata.";
			constexpr const char* noInput = "Input sweep is not set.";
			constexpr const char* noGeometry = "No frame geometry metadata found.";
			constexpr const char* noMetadata = "No ultrasound metadata found.";
			constexpr const char* inverse = "Inverse scanconversion not currently implemented.";
			constexpr const char* pixelTypes = "Pixel type of input and output image descriptors do not match.";
			constexpr const char* noTransform = "Cannot perform scanconversion without geometric transform.";
			constexpr const char* notGlMask = "Mask is not a GL mask, cannot use it for scan conversion.";
			constexpr const char* maskInclude = "Cannot attach mask to scan conversion.";
			// Our own wording: input the GL program cannot read or write.
			constexpr const char* noImage = "Cannot scan-convert: no input image was given.";
			constexpr const char* noTexture =
			    "Cannot scan-convert an image of pixel type {} with {} channels on the GPU: {}";
			constexpr const char* conversionTask =
			    "Scan conversion of an image of {} x {} x {} pixels into {} x {} x {} pixels";
			constexpr const char* coarserOutput =
			    "give the frame geometry a coarser output image, or give it a smaller pre-scan image";
			constexpr const char* slices =
			    "Cannot scan-convert an image of {} slices into an output descriptor of {} slices: both must "
			    "have one slice or both several.";
		}

		/// The form the environment asks for, else the CPU form where GL renders on the CPU.
		bool useCpuForm()
		{
			// The variable overrides the renderer check only for these exact lowercase values.
			// "GL" or any other text falls through to asking whether GL renders in software.
			const char* forced = std::getenv(ScanConversionUltrafastImaging::kPathVariable);
			if (forced && std::string(forced) == "gl")
				return false;
			if (forced && std::string(forced) == "cpu")
				return true;
			return GL::isSoftwareRenderer();
		}

		void logError(const char* message)
		{
			Log::write(Log::Error, ScanConversionUltrafastImaging::kLogCategory, "{}", message);
		}

		/// Why the program cannot read `input` and write it into `output`; empty when it can.
		std::string glRefusal(const ImageDescriptor& input, const ImageDescriptor& output)
		{
			try
			{
				// textureFormat throws std::invalid_argument for an input layout with no texture
				// format. The output check throws the same type, so one catch formats both
				// refusals.
				GL::textureFormat(input.pixelType, input.channels);
				// Three-channel textures cannot be rendered into.
				if (output.channels == 3)
					throw std::invalid_argument("three-channel images cannot be rendered into");
			}
			catch (const std::invalid_argument& e)
			{
				return fmt::format(messages::noTexture, input.pixelType, input.channels, e.what());
			}
			// Both sides must agree on whether they have several slices. For example, 1 input
			// slice against 3 output slices compares false with true and is refused, while 2
			// against 5 passes.
			if ((input.slices > 1) != (output.slices > 1))
				return fmt::format(messages::slices, input.slices, output.slices);
			return {};
		}

		/// The input pixel pitch for converting an image of `input` into `geometry`; none (logged)
		/// when either form would refuse it. Every image, not only the first that sized the output,
		/// must match the output's pixel type.
		std::optional<Eigen::Vector2d> acceptedPixelPitch(const ImageDescriptor& input, const FrameGeometry& geometry)
		{
			const ImageDescriptor& output = geometry.imgDesc();
			if (input.pixelType != output.pixelType)
			{
				logError(messages::pixelTypes);
				return std::nullopt;
			}
			if (const std::string refusal = glRefusal(input, output); !refusal.empty())
			{
				logError(refusal.c_str());
				return std::nullopt;
			}
			return inputPixelPitch(input, geometry.imgDescPrescan());
		}

		/// The output set: the input's description (kind, modality, name, components, selection,
		/// properties) without its images, as an `UltrasoundSweep` when the input is one.
		std::unique_ptr<SharedImageSet> emptyCopy(const SharedImageSet& input)
		{
			std::unique_ptr<SharedImageSet> output;
			// The dynamic type is kept so that describeOutput can give a sweep its geometry
			// through setFrameGeometry instead of through a component.
			if (dynamic_cast<const UltrasoundSweep*>(&input))
				output = std::make_unique<UltrasoundSweep>();
			else
				output = std::make_unique<SharedImageSet>();
			output->setKind(input.kind());
			output->setModality(input.modality());
			output->setName(input.name());
			output->components() = input.components();
			output->selection() = input.selection();
			for (const auto& [key, value] : input.properties())
				output->setProperty(key, value);
			return output;
		}

		/// Gives the converted set its geometry and metadata: on every image's components and on
		/// the set's own.
		void describeOutput(SharedImageSet& output, const FrameGeometry& geometry, const UltrasoundMetadata& metadata)
		{
			// Each image's components were copied from its input image. Only components already
			// present are overwritten here; none are added per image.
			for (int i = 0; i < output.size(); ++i)
			{
				DataComponentList& components = output.components(i);
				if (auto* imageMetadata = components.findComponent<UltrasoundMetadata>())
					*imageMetadata = metadata;
				if (auto* imageGeometry = components.findComponent<FrameGeometryMetadata>())
					imageGeometry->setFrameGeometry(geometry.clone());
			}
			// The set's own metadata is likewise only replaced, never added. The set's geometry is
			// always set, with a component created when the set is not a sweep.
			if (auto* setMetadata = output.components().findComponent<UltrasoundMetadata>())
				*setMetadata = metadata;
			if (auto* sweep = dynamic_cast<UltrasoundSweep*>(&output))
				sweep->setFrameGeometry(geometry.clone());
			else
				output.components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(geometry.clone());
		}

		/// Why converting an image of `input` into `output` cannot run now. Its working memory: the
		/// output image twice (the texture or the CPU form's image, and the copy read from it), the CPU
		/// form's map of one output slice (a sample index and two weights per pixel) and the input's
		/// validity. Empty when it fits.
		std::string memoryRefusal(const ImageDescriptor& input, const ImageDescriptor& output)
		{
			constexpr std::uint64_t kMapBytesPerPixel = 12;
			// Negative dimensions count as 0, and products saturate instead of wrapping. A 512 x
			// 512 output gives 512 * 512 * 12 = 3,145,728 map bytes.
			const std::uint64_t map = saturatingProduct(
			    saturatingProduct(std::uint64_t(std::max(output.width, 0)), std::uint64_t(std::max(output.height, 0))),
			    kMapBytesPerPixel);
			// The output image is counted twice, and the input's pixel count is added as its
			// validity.
			const std::uint64_t bytes =
			    saturatingSum(saturatingSum(saturatingProduct(imageBytes(output), 2), map), input.pixelCount());
			return workingMemoryRefusal(bytes,
			                            fmt::format(messages::conversionTask, input.width, input.height, input.slices,
			                                        output.width, output.height, output.slices),
			                            messages::coarserOutput);
		}

		/// Disables the program when it goes, unless released.
		class ProgramDisabler
		{
		public:
			explicit ProgramDisabler(GL::Program& program) : m_program(&program) {}
			// Copies are deleted so that one owner disables the program once.
			~ProgramDisabler()
			{
				if (m_program)
					m_program->disable();
			}
			ProgramDisabler(const ProgramDisabler&) = delete;
			ProgramDisabler& operator=(const ProgramDisabler&) = delete;

		private:
			GL::Program* m_program;
		};
	}

	// The program is created with deferred compilation, so the defines and includes set per
	// conversion are compiled together when attachMask compiles it.
	ScanConversionUltrafastImaging::ScanConversionUltrafastImaging(const SharedImageSet* input)
	    : m_input(input),
	      m_program(std::make_unique<GL::ImageProgram>(kScanConversionProgram, "", GL::Program::DeferCompilation))
	{
		// A null input is allowed for use through processImage. Only a given set is checked, and a
		// failed check only logs.
		if (!input)
			return;
		const auto [metadata, geometry] = findSweepMetadata(input);
		if (!metadata || !geometry || metadata->scanConverted)
			logError(messages::missingMetadata);
	}

	ScanConversionUltrafastImaging::~ScanConversionUltrafastImaging() = default;

	bool ScanConversionUltrafastImaging::createCompatible(const DataList& data, Algorithm** out)
	{
		// Only single-item lists qualify. A stream is wrapped in the host's executor before any
		// set is looked at, so streams skip the modality and metadata checks.
		if (data.size() != 1)
			return false;
		const std::vector<ImageStream*> streams = data.getImageStreams(0);
		if (streams.size() == 1)
		{
			if (out)
				*out = StreamAlgorithmExecutor::forStream(*streams.front(), kDisplayName).release();
			return true;
		}
		const std::vector<SharedImageSet*> sets = data.getImages(0, -1);
		if (sets.empty())
			return false;
		const SharedImageSet* set = sets.front();
		// A set passes as ultrasound either by its modality and kind range or by being an
		// UltrasoundSweep. For example, modality 4 with kind 5 is still accepted if the set is a
		// sweep.
		const bool ultrasoundSet = set->modality() == kChannelDataModality && set->kind() >= 1 && set->kind() <= 4;
		if (!ultrasoundSet && !dynamic_cast<const UltrasoundSweep*>(set))
			return false;
		const auto [metadata, geometry] = findSweepMetadata(set);
		// These are the same conditions the constructor logs about, but here they reject the data.
		if (!metadata || metadata->scanConverted || !geometry)
			return false;
		if (out)
			*out = new ScanConversionUltrafastImaging(set);
		return true;
	}

	void ScanConversionUltrafastImaging::compute()
	{
		// The status starts as Error, so each early return below that only logs leaves a failed
		// status.
		setStatus(Error);
		// Whatever happens, the output is this run's: a failed run hands over nothing.
		m_output.reset();
		if (!m_input)
		{
			setStatus(kMissingInput);
			logError(messages::noInput);
			return;
		}
		// An empty set succeeds with no output, since m_output was just reset.
		if (m_input->size() == 0)
		{
			setStatus(Success);
			return;
		}
		// Every image is checked before any work, so one empty frame fails the whole run.
		for (int i = 0; i < m_input->size(); ++i)
			if (const std::string empty = emptyImageRefusal(m_input->get(i)->descriptor()); !empty.empty())
				return logError(empty.c_str());
		const auto [metadata, geometry] = findSweepMetadata(m_input);
		if (!geometry)
			return logError(messages::noGeometry);
		if (!metadata)
			return logError(messages::noMetadata);
		if (metadata->scanConverted)
			return logError(messages::inverse);

		// The output geometry and the memory check come from the first image alone and are reused
		// for every image. A null geometry returns here with Error status and no further log.
		const auto [outputGeometry, outputMetadata] = computeOutputGeometry(*m_input->get(0), *geometry, *metadata);
		if (!outputGeometry)
			return;
		if (const std::string refusal = memoryRefusal(m_input->get(0)->descriptor(), outputGeometry->imgDesc());
		    !refusal.empty())
			return logError(refusal.c_str());

		// Held to the end of compute, covering the form choice, the program setup, every
		// conversion and the disabler's destructor.
		std::lock_guard<std::mutex> lock(m_programMutex);
		std::unique_ptr<GlGeometricTransform> transform;
		// Declared after the lock so that it is destroyed first: the program is disabled while the
		// mutex is still held.
		std::optional<ProgramDisabler> disabler;
		// The form is chosen once from the first image's pixel type and used for all images.
		const bool cpu = onCpu(*m_input->get(0));
		// Checked up front on the CPU path because convertOnCpu does not look for a transform
		// itself.
		if (cpu && !outputGeometry->glGeometricTransform())
			return logError(messages::noTransform);
		if (!cpu)
		{
			// The program is prepared once per run. Each image then changes only its mask include,
			// input texture and arguments in convert.
			transform = prepareProgram(*outputGeometry);
			if (!transform)
				return;
			disabler.emplace(*m_program);
		}
		// One output mask object is shared by every converted image, chosen by whether the first
		// image has a mask.
		const std::shared_ptr<Mask> outputMask = createOutputMask(*m_input->get(0), *outputGeometry);
		// Created only after all set-wide checks pass, so earlier failures leave no partial set.
		m_output = emptyCopy(*m_input);
		for (int i = 0; i < m_input->size(); ++i)
		{
			const std::shared_ptr<SharedImage> image = m_input->get(i);
			std::shared_ptr<SharedImage> converted =
			    cpu ? convertOnCpu(*image, *outputGeometry) : convert(*image, *outputGeometry, *transform);
			// A failed image drops the images converted so far, and the status stays Error:
			// compute hands over all or nothing.
			if (!converted)
			{
				m_output.reset();
				return;
			}
			converted->setMask(outputMask);
			// Copying the input image's components replaces what the converted image carried.
			// describeOutput later overwrites their metadata and geometry with the output ones.
			converted->components() = image->components();
			m_output->add(std::move(converted));
			// Timestamps are copied by index, which lines up because images are added in input
			// order.
			m_output->setTimestamp(i, m_input->timestamp(i));
		}
		describeOutput(*m_output, *outputGeometry, *outputMetadata);
		setStatus(Success);
	}

	OwningDataList ScanConversionUltrafastImaging::takeOutput()
	{
		// Moving out leaves m_output null, so a second call returns an empty list until compute
		// runs again.
		if (!m_output)
			return {};
		return OwningDataList(std::unique_ptr<Data>(std::move(m_output)));
	}

	SequentialImageProcessor::Result ScanConversionUltrafastImaging::processImage(
	    std::shared_ptr<SharedImage> image, const DataComponentList& components) const
	{
		// A null message means the cause was already logged, so the lambda only builds the empty
		// result.
		const auto refuse = [](const char* message) {
			if (message)
				logError(message);
			return Result{nullptr, DataComponentList()};
		};
		if (!image)
			return refuse(messages::noImage);
		if (const std::string empty = emptyImageRefusal(image->descriptor()); !empty.empty())
		{
			logError(empty.c_str());
			return refuse(nullptr);
		}
		// Unlike compute, the geometry and metadata come only from the given components, never
		// from a set.
		const auto* geometryComponent = components.findComponent<FrameGeometryMetadata>();
		const FrameGeometry* geometry = geometryComponent ? geometryComponent->frameGeometry() : nullptr;
		const auto* metadata = components.findComponent<UltrasoundMetadata>();
		if (!geometry)
			return refuse(messages::noGeometry);
		if (!metadata)
			return refuse(messages::noMetadata);
		if (metadata->scanConverted)
			return refuse(messages::inverse);

		auto [outputGeometry, outputMetadata] = computeOutputGeometry(*image, *geometry, *metadata);
		if (!outputGeometry)
			return refuse(nullptr);
		if (const std::string refusal = memoryRefusal(image->descriptor(), outputGeometry->imgDesc()); !refusal.empty())
		{
			logError(refusal.c_str());
			return refuse(nullptr);
		}

		// Only the conversion, which uses the program, the map and the form decision, is held
		// under the mutex.
		std::shared_ptr<SharedImage> converted;
		{
			std::lock_guard<std::mutex> lock(m_programMutex);
			converted = convertWithEitherForm(*image, *outputGeometry);
		}
		if (!converted)
			return refuse(nullptr);
		// Each call gets its own output mask, whereas compute shares one mask over the set.
		converted->setMask(createOutputMask(*image, *outputGeometry));
		Result result{std::move(converted), DataComponentList()};
		// The result list holds only the output metadata and geometry, not the input's other
		// components.
		result.second.addOrReplace(std::move(outputMetadata));
		result.second.add(std::make_unique<FrameGeometryMetadata>(std::move(outputGeometry)));
		return result;
	}

	std::shared_ptr<SharedImage> ScanConversionUltrafastImaging::convertWithEitherForm(SharedImage& image,
	                                                                                   const FrameGeometry& geometry) const
	{
		// onCpu may set m_cpuForm on first use, which is why callers hold the mutex around this
		// call.
		if (onCpu(image))
		{
			if (!geometry.glGeometricTransform())
			{
				logError(messages::noTransform);
				return nullptr;
			}
			return convertOnCpu(image, geometry);
		}
		// Prepared per image here, since each processImage call may bring a different geometry.
		const std::unique_ptr<GlGeometricTransform> transform = prepareProgram(geometry);
		if (!transform)
			return nullptr;
		// Made only after preparation succeeded, since prepareProgram disables the program itself
		// on failure.
		ProgramDisabler disabler(*m_program);
		return convert(image, geometry, *transform);
	}

	bool ScanConversionUltrafastImaging::onCpu(const SharedImage& image) const
	{
		// Decided on the first conversion, which has a context to ask.
		if (!m_cpuForm)
			m_cpuForm = useCpuForm();
		// A pixel type the map cannot convert goes to the GL program even when the CPU form is
		// chosen.
		return *m_cpuForm && ScanConversionMap::converts(image.descriptor().pixelType);
	}

	std::shared_ptr<SharedImage> ScanConversionUltrafastImaging::convertOnCpu(SharedImage& image,
	                                                                          const FrameGeometry& geometry) const
	{
		const ImageDescriptor& output = geometry.imgDesc();
		// The same refusals as the program's, so that both forms accept the same images.
		const std::optional<Eigen::Vector2d> pitch = acceptedPixelPitch(image.descriptor(), geometry);
		if (!pitch)
			return nullptr;
		const std::shared_ptr<Mask> mask = image.mask();
		// A mask without a GL form is refused here as on the GL path, even though the map receives
		// the Mask object itself.
		if (mask && !mask->glMask())
		{
			logError(messages::notGlMask);
			return nullptr;
		}
		// The map is rebuilt only when it does not fit the geometry, the input descriptor and the
		// pitch, so a run of same-shaped frames builds it once.
		if (!m_map || !m_map->fits(geometry, image.descriptor(), *pitch))
			m_map = std::make_unique<ScanConversionMap>(geometry, image.descriptor(), *pitch);
		// Pixels without a valid sample get the same fill value the GL program writes, for example
		// NaN for float output.
		std::unique_ptr<MemImage> result = m_map->convert(image.mem(), mask.get(), outputMaskValue(output.pixelType));
		if (!result)
			return nullptr;
		auto converted = std::make_shared<SharedImage>(std::move(result));
		converted->setModality(image.modality());
		return converted;
	}

	std::unique_ptr<GlGeometricTransform> ScanConversionUltrafastImaging::prepareProgram(
	    const FrameGeometry& geometry) const
	{
		std::unique_ptr<GlGeometricTransform> transform = geometry.glGeometricTransform();
		if (!transform)
		{
			logError(messages::noTransform);
			return nullptr;
		}
		// Enabled before defines and includes are set. The include failure below disables it
		// again; otherwise the caller's ProgramDisabler does.
		m_program->enable();
		// An output with fewer than one slice sets no define, so the program keeps whatever define
		// it had before.
		setShaderDefines(geometry.imgDesc());
		// Deferred, so the transform include, the defines and the mask include compile together in
		// attachMask.
		if (!m_program->addAbstractIncludeDefinition(kScanConversionTransform, GlGeometricTransform::includeText(),
		                                             GL::Program::DeferCompilation))
		{
			logError(messages::noTransform);
			m_program->disable();
			return nullptr;
		}
		return transform;
	}

	std::shared_ptr<SharedImage> ScanConversionUltrafastImaging::convert(SharedImage& image,
	                                                                     const FrameGeometry& geometry,
	                                                                     const GlGeometricTransform& transform) const
	{
		const ImageDescriptor& output = geometry.imgDesc();
		const std::optional<Eigen::Vector2d> pitch = acceptedPixelPitch(image.descriptor(), geometry);
		if (!pitch)
			return nullptr;
		// attachMask is the step that compiles the program, so a mask failure stops before any
		// texture is uploaded or argument set.
		if (!attachMask(image.mask()))
			return nullptr;
		transform.setIncludeArguments(*m_program, kScanConversionTransform);
		// The input is uploaded as a GL texture. The local shared pointer keeps its representation
		// alive until compute has rendered from it.
		const std::shared_ptr<GL::TextureRepresentation> input = GL::uploadGl(image);
		m_program->setImage("u_prescanInput", *input->image());
		m_program->setArgument("u_textureToImageMatrix", output.textureToImageMatrix());
		m_program->setArgument("u_inputPixelPitch", Eigen::Vector2f(pitch->cast<float>()));
		m_program->setArgument("u_outputMaskValue", outputMaskValue(output.pixelType));
		// The target takes the output descriptor, whose pixel type equals the input's, as
		// acceptedPixelPitch checked.
		auto target = std::make_shared<GL::Image>(output);
		m_program->compute(*target);
		m_program->clearImages();

		// The result stays a GL texture and is not read back into memory.
		auto converted = std::make_shared<SharedImage>(std::make_shared<GL::TextureRepresentation>(std::move(target)));
		converted->setModality(image.modality());
		return converted;
	}

	bool ScanConversionUltrafastImaging::attachMask(const std::shared_ptr<Mask>& mask) const
	{
		// The program keeps its includes between images: an image without a mask replaces the
		// previous image's mask by one that accepts every pixel.
		std::string text = everyPixelValidMask();
		if (mask)
		{
			const GlMask* glMask = mask->glMask();
			if (!glMask)
			{
				logError(messages::notGlMask);
				m_program->disable();
				return false;
			}
			// The mask's GL form provides a function named maskValue, the name the program's mask
			// include is expected to define.
			text = glMask->glslFunction(kScanConversionMaskFunction);
		}
		bool attached = false;
		try
		{
			attached = m_program->addAbstractIncludeDefinition(kScanConversionMask, text, GL::Program::DeferCompilation);
			// A mask text that does not compile is this mask's failure, not a later call's.
			if (attached)
				m_program->compile();
		}
		catch (const std::exception& e)
		{
			// Exceptions from defining or compiling the include are logged at debug level and
			// turned into the one error below.
			Log::write(Log::Debug, kLogCategory, "{}", e.what());
			attached = false;
		}
		if (!attached)
		{
			logError(messages::maskInclude);
			m_program->disable();
		}
		return attached;
	}

	std::shared_ptr<Mask> ScanConversionUltrafastImaging::createOutputMask(const SharedImage& image,
	                                                                       const FrameGeometry& geometry) const
	{
		// With an input mask, the output is masked by its fill value, for example -32768 for
		// int16. Without one, it is masked by the fan of the geometry.
		if (image.mask())
		{
			const int pixelType = geometry.imgDesc().pixelType;
			return std::make_shared<IntensityMask>(pixelType, outputMaskValue(pixelType));
		}
		return std::make_shared<FanMask>(geometry);
	}

	void ScanConversionUltrafastImaging::setShaderDefines(const ImageDescriptor& descriptor) const
	{
		const std::string defines = scanConversionDefines(descriptor);
		if (!defines.empty())
			m_program->setDefines(defines, GL::Program::DeferCompilation);
	}
}
