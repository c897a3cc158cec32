#pragma once

#include <velquari/Lib/MemImage.h>
#include <velquari/US/FrameGeometry.h>

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>

namespace Velquari::US
{
	/// Resource path of the compute program that maps pre-scan pixels to positions.
	inline constexpr const char* kSamplingPositionMapProgram = "VelquariQuorvanePlugin/SamplingPositionMap.comp";

	/// The program's GLSL source from the host's resource system, or nothing when no repository
	/// serves it.
	std::optional<std::string> samplingPositionMapSource();

	/// Work groups (x, y) of 8 x 8 invocations covering a width x height image.
	Eigen::Vector2i samplingPositionMapGroups(int width, int height);

	/// The largest side of an image OpenGL holds on this machine (GL_MAX_TEXTURE_SIZE), which bounds
	/// the pre-scan grid of the map; asked once per process, in the calling thread's context or a
	/// temporary one. Nothing when no OpenGL context can be made.
	std::optional<int> samplingPositionMapMaxSide();

	/// The position (mm; channel 0 x, channel 1 y) of every pixel of `geometry`'s pre-scan grid
	/// (width x height, pixel centres), computed by the compute program: a float image of 2
	/// channels and 1 slice with the pre-scan spacing.
	///
	/// Runs in the OpenGL context current on the calling thread, or in a temporary one when the
	/// thread has none. Logs (level 4, "BeamformingAlgorithm") and throws std::runtime_error
	/// "Failed to create compute program for sampling position map" when the program is missing
	/// or does not compile; other GL failures throw as the GL layer does.
	std::unique_ptr<MemImage> computeSamplingPositionsGl(const FrameGeometry& geometry);
}
