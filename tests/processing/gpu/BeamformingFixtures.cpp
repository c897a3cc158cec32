/*
 * Builds the small acquisitions, seeded random channel data, sampling maps and output geometries
 * that the GPU beamforming tests share, and reads result images back as floats. Each acquisition
 * starts from commonParameters and overrides the event type, apertures and per-type settings
 * before FrameAcquisition derives its events. planeWavesOfDifferentSpeedOrAperture then edits
 * those derived events directly. randomChannelData sizes its image from both the acquisition and
 * the layout, so a test must give the beamformer that same acquisition and layout. Equal seeds
 * give equal data on every run.
 */
#include "BeamformingFixtures.h"

#include "support/PointScatterers.h"

#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometryLinear.h>

#include <cmath>
#include <limits>
#include <random>

namespace Velquari::US::Testing
{
	namespace
	{
		// Shared by every fixture: 5 MHz pulses sampled at 20 MHz give 4 samples per period.
		// Callers override the fields of their own event type and, for the focused and wide cases,
		// the apertures.
		FrameParameters commonParameters(EventType type)
		{
			FrameParameters p;
			p.eventType = type;
			p.endDepth = 20;
			p.pulseFrequency = 5e6;
			p.pulseLength = 2;
			p.speedOfSound = 1540000;
			p.maxTransmitAperture = 16;
			p.maxReceiveAperture = 16;
			p.receiveSamplingFrequency = 20e6;
			return p;
		}

		// Focal depth 10 lies halfway down the 20 deep frame; 8 beams use apertures of 8 of the 16
		// elements.
		FrameParameters focusedParameters()
		{
			FrameParameters p = commonParameters(EventType::Focused);
			p.maxTransmitAperture = 8;
			p.maxReceiveAperture = 8;
			p.focused.focalDepth = 10;
			p.focused.numberFocusedBeamsTotal = 8;
			return p;
		}

		// The image must really hold pixels of type T for the cast to be right. Integer types get
		// rounded values, so Int16 data holds whole numbers only.
		template <class T>
		void fillRandom(MemImage& image, std::uint32_t seed, double low, double high)
		{
			std::mt19937 generator(seed);
			std::uniform_real_distribution<double> distribution(low, high);
			auto& typed = static_cast<TypedImage<T>&>(image);
			for (std::size_t i = 0; i < typed.size(); ++i)
				typed.pointer()[i] = T(std::is_integral_v<T> ? std::round(distribution(generator)) : distribution(generator));
		}
	}

	FrameAcquisition focusedLinearAcquisition()
	{
		return FrameAcquisition(Transducer::createLinear(16, 0.3), focusedParameters());
	}

	FrameAcquisition focusedConvexAcquisition()
	{
		return FrameAcquisition(Transducer::createConvex(16, 0.3, 20), focusedParameters());
	}

	FrameAcquisition planeWaveAcquisition()
	{
		FrameParameters p = commonParameters(EventType::PlaneWave);
		p.planeWave.planeAngleRange = 0.3;
		p.planeWave.numberApertures = 1;
		p.planeWave.numberEventsPerAperture = 3;
		return FrameAcquisition(Transducer::createLinear(16, 0.3), p);
	}

	FrameAcquisition divergingWaveAcquisition()
	{
		FrameParameters p = commonParameters(EventType::DivergingWave);
		p.divergingWave.virtualSourceDistance = 8;
		p.divergingWave.steeringAngleRange = 0.3;
		p.divergingWave.numberApertures = 1;
		p.divergingWave.numberEventsPerAperture = 3;
		return FrameAcquisition(Transducer::createLinear(16, 0.3), p);
	}

	FrameAcquisition planeWavesOfDifferentSpeedOrAperture()
	{
		FrameAcquisition acquisition = planeWaveAcquisition();
		std::vector<PulseEchoEvent>& events = acquisition.events();
		// Appending a copy of event 0 before the edits leaves an unmodified event at index 3 while
		// events 1 and 2 are changed.
		events.push_back(events[0]);
		events[1].transmit.speedOfSound = 1500000;
		events[2].receive.apertureFirst = 3;
		events[2].receive.apertureLast = 12;
		// Ten entries cover elements 3 to 12: k = 0 maps to 12 and k = 9 maps to 3, reversing the
		// channel order.
		events[2].receive.elementToChannelMapping.assign(10, 0);
		for (int k = 0; k < 10; ++k)
			events[2].receive.elementToChannelMapping[std::size_t(k)] = 12 - k;
		return acquisition;
	}

	FrameAcquisition wideArrayPlaneWaveAcquisition()
	{
		FrameParameters p = commonParameters(EventType::PlaneWave);
		p.maxTransmitAperture = 300;
		p.maxReceiveAperture = 300;
		p.planeWave.planeAngleRange = 0.1;
		p.planeWave.numberApertures = 1;
		p.planeWave.numberEventsPerAperture = 2;
		return FrameAcquisition(Transducer::createLinear(300, 0.1), p);
	}

	std::unique_ptr<MemImage> randomChannelData(const FrameAcquisition& acquisition, int pixelType, int components,
	                                            const ChannelDataLayout& layout, std::uint32_t seed)
	{
		// packVec places the channel, sample and event counts in the layout's axis order, which
		// then become the image's width, height and slices.
		const Eigen::Vector3i extents =
		    layout.packVec(channelCount(acquisition), sampleCount(acquisition), int(acquisition.events().size()));
		auto image = MemImage::create(ImageDescriptor(pixelType, extents[0], extents[1], extents[2], components));
		if (pixelType == PixelType::Int16)
			fillRandom<std::int16_t>(*image, seed, -2000, 2000);
		else
			fillRandom<float>(*image, seed, -1, 1);
		return image;
	}

	std::unique_ptr<MemImage> samplingMap(int width, int height, int slices, double x0, double x1, double y0,
	                                      double y1)
	{
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, width, height, slices, 2));
		auto& map = static_cast<TypedImage<float>&>(*image);
		const float nan = std::numeric_limits<float>::quiet_NaN();
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					// Worked example: width 9, x0 -2.4, x1 2.4 puts x = 4 at 0.0 in slice 0 and at
					// 0.1 in slice 1. max(..., 1) keeps a one-column or one-row map from dividing
					// by zero.
					map.at(x, y, z, 0) = float(x0 + (x1 - x0) * x / std::max(width - 1, 1) + 0.1 * z);
					map.at(x, y, z, 1) = float(y0 + (y1 - y0) * y / std::max(height - 1, 1));
				}
		// NaNs are written after the grid so they overwrite it. The guards skip pixels that would
		// fall outside a one-row or one-column map.
		for (int z = 0; z < slices; ++z)
		{
			map.at(0, 0, z, 0) = map.at(0, 0, z, 1) = nan;
			if (height > 1)
				map.at(width - 1, 1, z, 0) = map.at(width - 1, 1, z, 1) = nan;
			if (width > 1)
				map.at(1, 0, z, 0) = nan;
		}
		return image;
	}

	std::unique_ptr<FrameGeometry> outputGeometry(int pixelType, int channels, int width, int height, int slices)
	{
		// 4.8 equals 16 elements times 0.3, and 20 is the depth used throughout the fixtures.
		auto geometry = std::make_unique<FrameGeometryLinear>(4.8, 20);
		ImageDescriptor prescan(pixelType, width, height, slices, channels);
		// Rows are spaced so the first and last are 20 apart: height 5 gives 5 per row, height 14
		// gives 20/13.
		prescan.spacing = Eigen::Vector3d(1, 20.0 / std::max(height - 1, 1), 1);
		geometry->setImgDescPrescan(prescan);
		return geometry;
	}

	std::vector<float> samplesOf(const SharedImage& image)
	{
		const MemImage& mem = image.mem();
		std::vector<float> samples;
		// Counts scalars, not pixels: a 9 x 14 x 1 image with 2 channels yields 252 floats.
		const std::size_t count = mem.descriptor().pixelCount() * std::size_t(mem.descriptor().channels);
		samples.reserve(count);
		// Any pixel type other than Int16 is read as float.
		if (mem.descriptor().pixelType == PixelType::Int16)
			for (std::size_t i = 0; i < count; ++i)
				samples.push_back(float(static_cast<const TypedImage<std::int16_t>&>(mem).pointer()[i]));
		else
			for (std::size_t i = 0; i < count; ++i)
				samples.push_back(static_cast<const TypedImage<float>&>(mem).pointer()[i]);
		return samples;
	}
}
