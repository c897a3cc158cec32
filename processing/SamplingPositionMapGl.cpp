/*
 * Computes pixel positions on the GPU. The GLSL source comes from the resource system, the
 * geometry's transform is added as an include before compiling, and one dispatch of 8 x 8 work
 * groups writes a two-channel float image that is then downloaded. Program failures go through
 * failProgram, which logs the reason and a fixed message and then throws. The maximum texture side
 * is queried once per process.
 */
#include "processing/SamplingPositionMapGl.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/GlGeometricTransform.h>

#include <cmath>
#include <exception>
#include <stdexcept>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "BeamformingAlgorithm";
		constexpr const char* kProgramFailed = "Failed to create compute program for sampling position map";
		constexpr const char* kProgramFailedBecause = "Sampling position map program: {}";
		constexpr const char* kProgramMissing = "no resource repository serves \"{}\"";
		constexpr const char* kImageName = "u_samplePositionMap";
		constexpr const char* kTransformName = "transform";

		[[noreturn]] void failProgram(const std::string& reason)
		{
			Log::write(Log::Error, kLogCategory, kProgramFailedBecause, reason);
			Log::write(Log::Error, kLogCategory, "{}", kProgramFailed);
			throw std::runtime_error(kProgramFailed);
		}

		/// The compiled program with the geometry's transform included.
		std::unique_ptr<GL::Program> createProgram()
		{
			const std::optional<std::string> source = samplingPositionMapSource();
			if (!source)
				failProgram(fmt::format(kProgramMissing, kSamplingPositionMapProgram));
			std::unique_ptr<GL::Program> program;
			bool included = false;
			try
			{
				// Compilation is deferred so the transform include can be registered first; the
				// program is compiled only once that include was accepted.
				program = GL::Program::createCompute(*source, "", GL::Program::DeferCompilation);
				included = program->addAbstractIncludeDefinition(kTransformName, GlGeometricTransform::includeText(),
				                                                 GL::Program::DeferCompilation);
				if (included)
					program->compile();
			}
			catch (const std::exception& e)
			{
				failProgram(e.what());
			}
			if (!included)
				failProgram("the program does not include the frame geometry's transform");
			return program;
		}

		std::unique_ptr<MemImage> runProgram(const FrameGeometry& geometry, const ImageDescriptor& descriptor)
		{
			auto program = createProgram();
			GL::Image image(descriptor);
			// Orders earlier shader image accesses before this program runs.
			GL::memoryBarrier(GL::Barrier::ShaderImageAccess);
			program->enable();
			// Set while the program is enabled, so the transform's arguments reach this program.
			geometry.glGeometricTransform()->setIncludeArguments(*program, kTransformName);
			program->bindImage(kImageName, image, GL::Access::WriteOnly);
			const Eigen::Vector2i groups = samplingPositionMapGroups(descriptor.width, descriptor.height);
			program->dispatchCompute(groups.x(), groups.y(), 1);
			program->unbindImages();
			program->disable();
			// Orders the shader's writes before the download that follows.
			GL::memoryBarrier(GL::Barrier::All);
			auto positions = image.download();
			positions->setSpacing(descriptor.spacing);
			return positions;
		}
	}

	std::optional<std::string> samplingPositionMapSource()
	{
		const std::optional<ByteBuffer> bytes = Resource::get(kSamplingPositionMapProgram);
		if (!bytes)
			return std::nullopt;
		return std::string(bytes->begin(), bytes->end());
	}

	Eigen::Vector2i samplingPositionMapGroups(int width, int height)
	{
		// Rounds up so that partial tiles are covered: a width of 100 gives 13 groups of 8, the
		// last of them partly outside the image.
		return {int(std::ceil(float(width) * 0.125f)), int(std::ceil(float(height) * 0.125f))};
	}

	std::optional<int> samplingPositionMapMaxSide()
	{
		// The limit does not change while the process runs; a temporary context costs time.
		static const std::optional<int> side = []() -> std::optional<int> {
			try
			{
				int most = 0;
				GL::runWithOpenGL([&] { most = GL::Image::maxSide2d(); });
				return most > 0 ? std::optional<int>(most) : std::nullopt;
			}
			catch (const std::exception&)
			{
				return std::nullopt;
			}
		}();
		return side;
	}

	std::unique_ptr<MemImage> computeSamplingPositionsGl(const FrameGeometry& geometry)
	{
		ImageDescriptor descriptor = geometry.imgDescPrescan();
		descriptor.pixelType = PixelType::Float;
		descriptor.channels = 2;
		descriptor.slices = 1;
		std::unique_ptr<MemImage> positions;
		// The result is produced inside the callback, which runs in the current context or a
		// temporary one.
		GL::runWithOpenGL([&] { positions = runProgram(geometry, descriptor); });
		return positions;
	}
}
