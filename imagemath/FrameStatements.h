#pragma once

#include <imagemath/Array.h>
#include <imagemath/DeviceStrategyWrapper.h>
#include <imagemath/Noise.h>
#include <imagemath/Operators.h>
#include <imagemath/Scalar.h>

/// The two statements that fill a simulated frame image:
///
///     Array<SharedImage>(&frame) = cappedNoise(frame, NoiseType::Gaussian, 0.0f, amplitude, frameCounter);
///     Array<SharedImage>(&frame) = scaledAdd(frame, echoes, echoAmplitude);
///
/// Both are capped at device strategy 1: GL when the host's evaluator takes them, else the CPU.
namespace Velquari::ImageMath
{
	/// cap(noise, 1).
	using CappedNoise = internal::DeviceStrategyWrapperTpl<Noise<const SharedImage>>;
	/// frame + cap(echoes * amplitude, 1).
	using ScaledAdd =
	    internal::BinaryOpTpl<ImgOps::add, Array<SharedImage>,
	                          internal::DeviceStrategyWrapperTpl<internal::BinaryOpTpl<ImgOps::mult, Array<SharedImage>, Scalar<float>>>>;

	/// Noise shaped like `image` (see `makeNoise`), capped at device strategy 1.
	inline CappedNoise cappedNoise(const SharedImage& image, NoiseType type, float a, float b, int seed)
	{
		return capDeviceStrategy(makeNoise(image, type, a, b, seed), 1);
	}

	/// frame + cap(echoes * amplitude, 1): both images are read at every element of the output, so
	/// they must have its extents and channel count (an assignment refuses them otherwise).
	inline ScaledAdd scaledAdd(SharedImage& frame, SharedImage& echoes, float amplitude)
	{
		return Array<SharedImage>(&frame) + capDeviceStrategy(Array<SharedImage>(&echoes) * Scalar<float>(amplitude), 1);
	}
}
