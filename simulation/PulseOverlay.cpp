/*
 * Adds a sampled pulse waveform into a channel-data frame at each start in a PulseLocations list.
 * The GL path builds compile defines from the frame's pixel type and uploads the location list
 * once per train. It then dispatches the compute program over bounded pulse and sample ranges,
 * with a barrier between dispatches. When the GL path is not chosen or refuses the frame, the CPU
 * overlay writes into the frame's memory instead.
 */
#include "simulation/PulseOverlay.h"

#include "processing/ComputePath.h"
#include "processing/Signal.h"
#include "simulation/Messages.h"

#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace Velquari::US::Simulation
{
	namespace
	{
		/// sin(x) = cos(x + 3 pi / 2): the phase of the pulse's cosine, as float.
		constexpr float kSinePhase = 4.712389f;
		constexpr const char* kProgramMissing = "no resource repository serves \"{}\"";
		/// Loop iterations one invocation of the program may run, pulses and their samples together:
		/// well below the total after which software renderers end a shader's loops silently.
		constexpr int kIterationsPerInvocation = 16384;

		// The image format, GLSL image prefix, vector type and clamp range of one pixel type. The
		// range is used only for integer types.
		struct GlForm
		{
			const char* format;
			const char* image;
			const char* vec;
			long long min;
			long long max;
		};

		// Only five pixel types have a form. Any other type gets null, and then no defines and no
		// GL overlay.
		const GlForm* glForm(int pixelType)
		{
			static const GlForm int8{"r8i", "iimage", "ivec4", -128, 127};
			static const GlForm uint8{"r8ui", "uimage", "uvec4", 0, 255};
			static const GlForm int16{"r16i", "iimage", "ivec4", -32768, 32767};
			static const GlForm uint16{"r16ui", "uimage", "uvec4", 0, 65535};
			static const GlForm float32{"r32f", "image", "vec4", 0, 0};
			switch (pixelType)
			{
				case PixelType::Int8: return &int8;
				case PixelType::UInt8: return &uint8;
				case PixelType::Int16: return &int16;
				case PixelType::UInt16: return &uint16;
				case PixelType::Float: return &float32;
				default: return nullptr;
			}
		}
	}

	// Example with 16384 iterations and pulse length 100: ranges hold 16384 / 101 = 162 pulses
	// each, so 400 pulses become 0-162, 162-324 and 324-400. A pulse of 20000 samples goes alone,
	// split into samples 0-16383 and 16383-20000.
	std::vector<OverlayRange> overlayRanges(int pulses, int pulseLength, int iterations)
	{
		std::vector<OverlayRange> ranges;
		if (pulses < 1 || pulseLength < 1)
			return ranges;
		// Raising the bound to at least 2 keeps samplesPerRange at 1 or more, so the sample loop
		// always advances.
		iterations = std::max(iterations, 2);
		// Each pulse costs one iteration plus one per sample. A pulse longer than the bound goes
		// alone in pieces of samples, so that the pulses still add up in list order.
		const int samplesPerRange = std::min(pulseLength, iterations - 1);
		const int pulsesPerRange = samplesPerRange < pulseLength ? 1 : std::max(1, iterations / (pulseLength + 1));
		for (int first = 0; first < pulses; first += std::min(pulsesPerRange, pulses - first))
		{
			const int end = first + std::min(pulsesPerRange, pulses - first);
			for (int sample = 0; sample < pulseLength; sample += samplesPerRange)
				ranges.push_back({first, end, sample, std::min(pulseLength, sample + samplesPerRange)});
		}
		return ranges;
	}

	std::unique_ptr<SharedImage> makePulse(double fs, double f0, int samples, double amplitude)
	{
		auto pulse = std::make_unique<TypedImage<float>>(
		    Signal::sinusoidReal(float(fs), float(f0), samples, float(amplitude), kSinePhase, 0));
		return std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(pulse)));
	}

	std::unique_ptr<GL::Program> createAddWaveformsProgram()
	{
		// The program text comes from the resource repository. A missing entry throws instead of
		// returning null.
		const std::optional<ByteBuffer> bytes = Resource::get(kAddWaveformsProgram);
		if (!bytes)
			throw std::runtime_error(fmt::format(kProgramMissing, kAddWaveformsProgram));
		// Compilation is deferred because the defines depend on each frame's pixel type and are
		// set in overlayPulsesGl.
		return GL::Program::createCompute(std::string(bytes->begin(), bytes->end()), "",
		                                  GL::Program::DeferCompilation);
	}

	std::string addWaveformsDefines(int pixelType, bool layered)
	{
		const GlForm* form = glForm(pixelType);
		if (!form)
			return {};
		const bool integer = pixelType != PixelType::Float;
		std::string defines = fmt::format(
		    "#define CHANNEL_DATA_FORMAT {}\n#define CHANNEL_DATA_IMAGE {}{}\n#define SAMPLE_VEC {}\n"
		    "#define INTEGER_SAMPLES {}\n#define LAYERED {}\n",
		    form->format, form->image, layered ? "3D" : "2D", form->vec, integer ? 1 : 0, layered ? 1 : 0);
		if (integer)
			defines += fmt::format("#define SAMPLE_MIN {}\n#define SAMPLE_MAX {}\n", form->min, form->max);
		return defines;
	}

	bool overlayPulsesGl(GL::Program& program, SharedImage& frame, PulseTrain& train)
	{
		const ImageDescriptor d = frame.descriptor();
		const std::string defines = addWaveformsDefines(d.pixelType, d.slices > 1);
		const std::size_t bufferBytes = train.locations.starts.size() * sizeof(std::int32_t);
		// Returning false here changes nothing on the GPU, and overlayPulses then takes the CPU
		// path. Only single-channel frames of a supported pixel type within GL limits qualify.
		if (!GL::ContextManager::hasCurrent() || defines.empty() || d.channels != 1 ||
		    !GL::Image::withinLimits(d) || !GL::Image::withinLimits(train.pulse->descriptor()) ||
		    bufferBytes > GL::ShaderStorageBuffer::maxBlockSize())
			return false;
		// The location buffer is kept in the train: it is uploaded on the first GL overlay and
		// reused by later ones.
		if (!train.buffer)
		{
			auto buffer = std::make_unique<GL::ShaderStorageBuffer>();
			buffer->upload(train.locations.starts);
			train.buffer = std::move(buffer);
		}
		const auto texture = GL::uploadGl(frame);
		const auto pulse = GL::uploadGl(*train.pulse);
		program.setDefines(defines, GL::Program::DeferCompilation);

		// This barrier makes earlier image writes visible before the program reads and writes the
		// frame.
		GL::memoryBarrier(GL::Barrier::ShaderImageAccess);
		program.enable();
		program.bindImage("u_channelData", *texture->image(), GL::Access::ReadWrite);
		program.setArgument("u_channelDataSize", Eigen::Vector3i(d.width, d.height, d.slices));
		program.bindImage("u_pulse", *pulse->image(), GL::Access::ReadOnly);
		const int pulseLength = int(train.pulse->descriptor().pixelCount());
		program.setArgument("u_pulseLength", pulseLength);
		program.setArgument("u_numPulses", Eigen::Vector3i(train.locations.pulsesPerTrace, d.width, d.slices));
		program.bindStorageBlock("_pulseLocations", *train.buffer);
		// Groups cover channels and events in blocks of 8. A width of 100 gives 13 groups.
		const int groupsX = int(std::ceil(float(d.width) * 0.125f));
		const int groupsY = int(std::ceil(float(d.slices) * 0.125f));
		// Pulse by pulse in list order, as on the CPU; the pulses per dispatch bounded so that
		// no invocation loops more than kIterationsPerInvocation times.
		for (const OverlayRange& range : overlayRanges(train.locations.pulsesPerTrace, pulseLength, kIterationsPerInvocation))
		{
			// Each dispatch adds onto the previous one's results. The barrier keeps the pulse
			// order the same as the CPU path's.
			GL::memoryBarrier(GL::Barrier::ShaderImageAccess);
			program.setArgument("u_pulseRange", Eigen::Vector2i(range.firstPulse, range.endPulse));
			program.setArgument("u_sampleRange", Eigen::Vector2i(range.firstSample, range.endSample));
			program.dispatchCompute(groupsX, groupsY, 1);
		}
		program.unbindImages();
		program.unbindStorageBlocks();
		program.disable();
		// After the GL overlay, the frame's representation is the GPU texture holding the result.
		frame.assign(std::shared_ptr<ImageRepresentation>(texture));
		return true;
	}

	bool pulsesOnGl() { return chosenPath(kPulsePathVariable, messages::logCategory) == ComputePath::Gl; }

	void overlayPulses(GL::Program& program, SharedImage& frame, PulseTrain& train)
	{
		// A train with no pulses or no waveform leaves the frame unchanged.
		if (train.locations.pulsesPerTrace < 1 || !train.pulse)
			return;
		if (pulsesOnGl() && overlayPulsesGl(program, frame, train))
			return;
		const std::shared_ptr<MemImage> samples = frame.sharedMem();
		overlayPulsesCpu(*samples, static_cast<const TypedImage<float>&>(train.pulse->mem()), train.locations);
		// The memory image was written directly, so it is marked as the current copy.
		frame.setDirtyMem();
	}
}
