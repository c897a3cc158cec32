// Edge cases of the beamformer on hand-built acquisitions whose results follow in closed form:
// a linear array of 8 elements of 1 mm (x = -3.5 .. 3.5 mm), plane waves straight down
// (transmit path = depth), c = 1024 mm/s and fs = 512 Hz, so that times and sample positions
// are exact in float: a pixel d mm below an element of its aperture is read at sample d / 2 + y / 2.
#include "BeamformingFixtures.h"

#include "processing/gpu/Beamforming.h"

#include "support/LogCapture.h"

#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		const float nan = std::numeric_limits<float>::quiet_NaN();

		struct Point
		{
			float x, y;
		};

		PulseEchoEvent planeWaveDown(int first, int last, double startTime = 0)
		{
			PulseEchoEvent e;
			e.transmit.eventType = EventType::PlaneWave;
			e.transmit.speedOfSound = 1024;
			e.transmit.pulseFrequency = 0;
			e.transmit.timeZeroPoint = Eigen::Vector3d(1.5, 0, 0);
			e.transmit.waveFiducial = Eigen::Vector3d(0, 1, 0);
			e.receive.apertureFirst = first;
			e.receive.apertureLast = last;
			e.receive.samplingFrequency = 512;
			e.receive.startTime = startTime;
			for (int n = first; n <= last; ++n)
				e.receive.elementToChannelMapping.push_back(n - first);
			return e;
		}

		FrameAcquisition acquisitionOf(std::vector<PulseEchoEvent> events)
		{
			return FrameAcquisition(Transducer::createLinear(8, 1.0), std::move(events));
		}

		/// Channel data [channels][samples][events] with sample(c, s, e) = value(c, s, e).
		template <class T, class F>
		std::unique_ptr<MemImage> channelData(int pixelType, int channels, int samples, int events, F value)
		{
			auto image = MemImage::create(ImageDescriptor(pixelType, channels, samples, events, 1));
			auto& typed = static_cast<TypedImage<T>&>(*image);
			for (int e = 0; e < events; ++e)
				for (int s = 0; s < samples; ++s)
					for (int c = 0; c < channels; ++c)
						typed.at(c, s, e) = T(value(c, s, e));
			return image;
		}

		struct Settings
		{
			BeamformerType type = BeamformerType::UnweightedDas;
			bool compounding = true;
			double scaling = 1;
			double fNumber = 1;
		};

		/// Beamforms a 1 x points.size() output (one slice per event without compounding) and
		/// returns its samples, slice after slice.
		std::vector<float> beamformPoints(const FrameAcquisition& acquisition, const MemImage& data,
		                                  const std::vector<Point>& points, const Settings& run = {})
		{
			const int height = int(points.size());
			const int events = int(acquisition.events().size());
			const int slices = run.compounding ? 1 : events;
			auto map = MemImage::create(ImageDescriptor(PixelType::Float, 1, height, 1, 2));
			for (int y = 0; y < height; ++y)
			{
				static_cast<TypedImage<float>&>(*map).at(0, y, 0, 0) = points[std::size_t(y)].x;
				static_cast<TypedImage<float>&>(*map).at(0, y, 0, 1) = points[std::size_t(y)].y;
			}
			const Beamforming beamforming(acquisition);
			const auto geometry = Testing::outputGeometry(data.descriptor().pixelType, data.descriptor().channels, 1,
			                                              height, slices);
			const auto result = beamforming.beamform(SharedImage(data.clone()), ChannelDataLayout(), *geometry,
			                                         SharedImage(std::move(map)), run.fNumber, run.scaling, run.type,
			                                         run.compounding);
			if (!result)
				return {};
			return Testing::samplesOf(*result);
		}

		void expectSamples(const std::vector<float>& got, const std::vector<float>& expected, const std::string& what)
		{
			ASSERT_EQ(got.size(), expected.size()) << what;
			for (std::size_t i = 0; i < got.size(); ++i)
				if (std::isnan(expected[i]))
					EXPECT_TRUE(std::isnan(got[i])) << what << ", sample " << i << ": got " << got[i];
				else
					EXPECT_NEAR(got[i], expected[i], 1e-5f * std::max(1.0f, std::abs(expected[i])))
					    << what << ", sample " << i;
		}

		TEST(BeamformingEdgeCasesTest, anEquidistantPixelCentresTheApertureOnTheLowerElement)
		{
			const auto acquisition = acquisitionOf({planeWaveDown(0, 7)});
			const auto data = channelData<float>(PixelType::Float, 8, 64, 1, [](int, int, int) { return 1.0f; });
			// (0, 3) is equidistant to elements 3 and 4 (x = -0.5 and 0.5) at 3.04 mm: width 3, half 1.
			// (-1.5, 1) lies under element 2, which is the first candidate of the aperture [2, 7] below.
			const std::vector<Point> points = {{0, 3}, {-3.5f, 1}};
			Settings start{BeamformerType::DebugApertureStart}, end{BeamformerType::DebugApertureEnd};
			expectSamples(beamformPoints(acquisition, *data, points, start), {2, 0}, "aperture start");
			expectSamples(beamformPoints(acquisition, *data, points, end), {4, 0}, "aperture end");

			const auto narrowed = acquisitionOf({planeWaveDown(2, 7)});
			const std::vector<Point> underFirst = {{-1.5f, 1}, {-1.6f, 1}};
			expectSamples(beamformPoints(narrowed, *data, underFirst, start), {2, 2}, "first element as centre");
			expectSamples(beamformPoints(narrowed, *data, underFirst, end), {2, 2}, "first element as centre");
		}

		TEST(BeamformingEdgeCasesTest, aSingleElementApertureUsesThatElement)
		{
			// Element 5 lies at x = 1.5; 8 mm below it the echo is at sample (8 + 8) / 2 = 8.
			const auto acquisition = acquisitionOf({planeWaveDown(5, 5)});
			const auto data = channelData<float>(PixelType::Float, 1, 10, 1, [](int, int s, int) { return 10.0f + s; });
			expectSamples(beamformPoints(acquisition, *data, {{1.5f, 8}, {-3.0f, 8}}),
			              // The second pixel is farther (|(-4.5, 8)| = 9.18 mm): sample (8 + 9.18) / 2.
			              {18.0f, 10.0f + (8.0f + std::sqrt(4.5f * 4.5f + 64.0f)) / 2.0f}, "single element");
			Settings size{BeamformerType::DebugApertureSize};
			expectSamples(beamformPoints(acquisition, *data, {{1.5f, 8}, {-3.0f, 8}}, size), {1, 1}, "size");
		}

		TEST(BeamformingEdgeCasesTest, theLastSampleIsOnlyReachedFromBelow)
		{
			const auto value = [](int, int s, int) { return 10.0f + s; };
			const std::vector<Point> points = {{1.5f, 8}, {1.5f, 4}};
			// u = 8 with 10 samples: samples 8 and 9 with weights 1 and 0.
			expectSamples(beamformPoints(acquisitionOf({planeWaveDown(5, 5)}),
			                             *channelData<float>(PixelType::Float, 1, 10, 1, value), points),
			              {18, 14}, "u = 8 of 10 samples");
			// u = 8 = n_s - 1 with 9 samples: no sample after it, no value.
			expectSamples(beamformPoints(acquisitionOf({planeWaveDown(5, 5)}),
			                             *channelData<float>(PixelType::Float, 1, 9, 1, value), points),
			              {nan, 14}, "u = n_s - 1");
			// A start time of 1/1024 s moves u to 7.5: halfway between the last two samples.
			expectSamples(beamformPoints(acquisitionOf({planeWaveDown(5, 5, 1.0 / 1024)}),
			                             *channelData<float>(PixelType::Float, 1, 9, 1, value), points),
			              {17.5f, 13.5f}, "u just below n_s - 1");
		}

		TEST(BeamformingEdgeCasesTest, windowsWeightTheApertureEdges)
		{
			const auto ones = channelData<float>(PixelType::Float, 8, 64, 1, [](int, int, int) { return 1.0f; });
			// One element: Hamming weighs it 0.08, Tukey 0.
			const auto single = acquisitionOf({planeWaveDown(5, 5)});
			const std::vector<Point> underElement5 = {{1.5f, 8}, {1.5f, 4}};
			expectSamples(beamformPoints(single, *ones, underElement5, {BeamformerType::HammingDas}), {0.08f, 0.08f},
			              "Hamming, one element");
			expectSamples(beamformPoints(single, *ones, underElement5, {BeamformerType::TukeyDas}), {0, 0},
			              "Tukey, one element");
			// All 8 elements (20 mm deep: width 20): the sums of the windows. Hamming: 8 * 0.54 - 0.46 * sum
			// of cos(2 pi k / 8) = 4.32; Tukey with a taper of 2: 0 + 0.5 + 5 * 1 + 0.5 = 6.
			const auto full = acquisitionOf({planeWaveDown(0, 7)});
			const std::vector<Point> deep = {{0, 20}, {0.2f, 21}};
			expectSamples(beamformPoints(full, *ones, deep), {8, 8}, "unweighted, 8 elements");
			expectSamples(beamformPoints(full, *ones, deep, {BeamformerType::HammingDas}), {4.32f, 4.32f},
			              "Hamming, 8 elements");
			expectSamples(beamformPoints(full, *ones, deep, {BeamformerType::TukeyDas}), {6, 6}, "Tukey, 8 elements");
		}

		TEST(BeamformingEdgeCasesTest, debugTypesReportTheApertureAndIgnoreTheSamples)
		{
			const auto nans = channelData<float>(PixelType::Float, 8, 64, 2, [](int, int, int) { return nan; });
			const auto acquisition = acquisitionOf({planeWaveDown(0, 7), planeWaveDown(1, 7)});
			const std::vector<Point> deep = {{0, 20}, {0.2f, 21}};
			struct Case
			{
				BeamformerType type;
				std::vector<float> compounded, perSlice;
			};
			const Case cases[] = {
			    {BeamformerType::DebugApertureSize, {15, 15}, {8, 8, 7, 7}},
			    {BeamformerType::DebugApertureStart, {1, 1}, {0, 0, 1, 1}},
			    {BeamformerType::DebugApertureEnd, {14, 14}, {7, 7, 7, 7}},
			    {BeamformerType::UnweightedDas, {nan, nan}, {nan, nan, nan, nan}},
			    {BeamformerType::HammingDas, {nan, nan}, {nan, nan, nan, nan}},
			    {BeamformerType::TukeyDas, {nan, nan}, {nan, nan, nan, nan}},
			};
			for (const Case& c : cases)
			{
				const std::string what = "type " + std::to_string(int(c.type));
				expectSamples(beamformPoints(acquisition, *nans, deep, {c.type, true}), c.compounded, what + ", compounded");
				expectSamples(beamformPoints(acquisition, *nans, deep, {c.type, false}), c.perSlice, what + ", per slice");
			}
		}

		TEST(BeamformingEdgeCasesTest, int16ResultsAreRoundedAndSaturatedAndNaNIsMasked)
		{
			const auto acquisition = acquisitionOf({planeWaveDown(5, 5)});
			const auto data = channelData<std::int16_t>(PixelType::Int16, 1, 10, 1, [](int, int s, int) { return s == 8 ? 1 : 0; });
			const std::vector<Point> points = {{1.5f, 8}, {nan, nan}};
			struct Case
			{
				double scaling;
				float stored;
			};
			for (const Case& c : {Case{40000, 32767}, Case{-40000, -32767}, Case{2.5, 3}, Case{-2.5, -3}, Case{0.49, 0}})
			{
				Settings run;
				run.scaling = c.scaling;
				expectSamples(beamformPoints(acquisition, *data, points, run), {c.stored, -32768},
				              "scaling " + std::to_string(c.scaling));
			}
		}

		TEST(BeamformingEdgeCasesTest, compoundingSkipsEventsWithoutAValue)
		{
			const auto ones = channelData<float>(PixelType::Float, 8, 64, 2, [](int, int, int) { return 1.0f; });
			PulseEchoEvent unknown = planeWaveDown(0, 7);
			unknown.transmit.eventType = EventType(7);
			const auto acquisition = acquisitionOf({planeWaveDown(0, 7), unknown});
			// 1000 mm deep lies beyond every recorded sample: no event contributes.
			const std::vector<Point> points = {{0, 20}, {0, 1000}};
			expectSamples(beamformPoints(acquisition, *ones, points), {8, nan}, "unweighted, compounded");
			expectSamples(beamformPoints(acquisition, *ones, points, {BeamformerType::UnweightedDas, false}),
			              {8, nan, nan, nan}, "unweighted, per slice");
			// The aperture exists for the unknown event too.
			expectSamples(beamformPoints(acquisition, *ones, points, {BeamformerType::DebugApertureSize}), {16, 16},
			              "aperture size, compounded");

			const auto int16Ones = channelData<std::int16_t>(PixelType::Int16, 8, 64, 2, [](int, int, int) { return 1; });
			expectSamples(beamformPoints(acquisition, *int16Ones, points), {8, -32768}, "int16, compounded");
		}

		TEST(BeamformingEdgeCasesTest, iqSamplesAreTurnedBackToTheirCarrierPhase)
		{
			// One element, u = 8 at t = 1/64 s; a carrier of 8 Hz turns (1, 0) by 2 pi 8 / 64 = pi / 4.
			PulseEchoEvent event = planeWaveDown(5, 5);
			event.transmit.pulseFrequency = 8;
			const auto acquisition = acquisitionOf({event});
			auto data = MemImage::create(ImageDescriptor(PixelType::Float, 1, 10, 1, 2));
			static_cast<TypedImage<float>&>(*data).at(0, 8, 0, 0) = 1;
			const float h = std::sqrt(0.5f);
			expectSamples(beamformPoints(acquisition, *data, {{1.5f, 8}, {1.5f, 6}}), {h, h, 0, 0}, "IQ float");
		}

		TEST(BeamformingEdgeCasesTest, unsupportedInputIsRefusedWithItsMessage)
		{
			const auto acquisition = acquisitionOf({planeWaveDown(0, 7)});
			const Beamforming beamforming(acquisition);
			const auto map = Testing::samplingMap(1, 2, 1, 0, 0, 1, 2);
			for (const ImageDescriptor& d : {ImageDescriptor(PixelType::Float, 8, 64, 1, 3),
			                                 ImageDescriptor(PixelType::UInt8, 8, 64, 1, 1),
			                                 ImageDescriptor(PixelType::Int32, 8, 64, 1, 1),
			                                 ImageDescriptor(PixelType::HalfFloat, 8, 64, 1, 2)})
			{
				const auto geometry = Testing::outputGeometry(d.pixelType, d.channels, 1, 2, 1);
				const Velquari::Testing::LogCapture log;
				EXPECT_FALSE(beamforming.beamform(SharedImage(MemImage::create(d)), ChannelDataLayout(), *geometry,
				                                  SharedImage(map->clone()), 1, 1, BeamformerType::UnweightedDas, true));
				EXPECT_TRUE(log.contains(4, "", "Unsupported input data type for beamforming."))
				    << "pixel type " << d.pixelType << " with " << d.channels << " channels";
				EXPECT_EQ(log.count(), 1);
			}
		}

		// The time origin of the samples is the event's start time t0: the sample index and the
		// carrier phase both count from it. One element, t = 16 / 1024 s at (1.5, 8); t0 = 1.5 / 512 s
		// puts u at 6.5, halfway between (1, 0) and (0, 1), and the phase at 2 pi f0 (t - t0).
		TEST(BeamformingEdgeCasesTest, iqPhaseAndSampleIndexCountFromTheStartTime)
		{
			constexpr double t = 16.0 / 1024, t0 = 1.5 / 512;
			PulseEchoEvent event = planeWaveDown(5, 5, t0);
			for (double f0 : {40.0, 8.0, 1000.0})
			{
				event.transmit.pulseFrequency = f0;
				const auto acquisition = acquisitionOf({event});
				const double phase = 2 * 3.14159265358979323846 * f0 * (t - t0);
				// (0.5 + 0.5i) (cos phase + i sin phase)
				const float re = float(0.5 * std::cos(phase) - 0.5 * std::sin(phase));
				const float im = float(0.5 * std::sin(phase) + 0.5 * std::cos(phase));
				const std::string what = "f0 " + std::to_string(f0);

				auto iqFloat = MemImage::create(ImageDescriptor(PixelType::Float, 1, 10, 1, 2));
				static_cast<TypedImage<float>&>(*iqFloat).at(0, 6, 0, 0) = 1;
				static_cast<TypedImage<float>&>(*iqFloat).at(0, 7, 0, 1) = 1;
				// The second pixel (NaN) only fills the output's minimum height.
				const std::vector<Point> points = {{1.5f, 8}, {nan, nan}};
				expectSamples(beamformPoints(acquisition, *iqFloat, points), {re, im, nan, nan}, what + ", IQ float");

				auto iqInt16 = MemImage::create(ImageDescriptor(PixelType::Int16, 1, 10, 1, 2));
				static_cast<TypedImage<std::int16_t>&>(*iqInt16).at(0, 6, 0, 0) = 10000;
				static_cast<TypedImage<std::int16_t>&>(*iqInt16).at(0, 7, 0, 1) = 10000;
				const std::vector<float> stored = {std::round(10000 * re), std::round(10000 * im)};
				const std::vector<float> got = beamformPoints(acquisition, *iqInt16, points);
				ASSERT_EQ(got.size(), 4u) << what;
				for (std::size_t k = 0; k < 2; ++k)
					EXPECT_NEAR(got[k], stored[k], 1.0f) << what << ", IQ int16, component " << k;
			}
		}

		// Focused transmit: the wave travels to the focus F and on beyond it, so the path to a point P
		// is |A - F| + |P - F| past the focal plane ((P - F) . (F - B) > 0) and |A - F| - |P - F|
		// before it and on it (= 0). A = B = (1.5, 0), F = (1.5, 4); one element at (1.5, 0).
		TEST(BeamformingEdgeCasesTest, aFocusedWaveReachesPointsOnTheFocalPlaneBeforeTheFocus)
		{
			PulseEchoEvent event = planeWaveDown(5, 5);
			event.transmit.eventType = EventType::Focused;
			event.transmit.timeZeroPoint = Eigen::Vector3d(1.5, 0, 0);
			event.transmit.waveStart = Eigen::Vector3d(1.5, 0, 0);
			event.transmit.waveFiducial = Eigen::Vector3d(1.5, 4, 0);
			const auto acquisition = acquisitionOf({event});
			const auto ramp = channelData<float>(PixelType::Float, 1, 32, 1, [](int, int s, int) { return 10.0f + s; });
			struct Case
			{
				Point p;
				float transmitMm, receiveMm;
			};
			const Case cases[] = {
			    // (P - F) . (F - B) = (-3, 0) . (0, 4) = 0: 4 - 3 on the transmit side, 5 back.
			    {{-1.5f, 4}, 4 - 3, 5},
			    {{1.5f, 8}, 4 + 4, 8},  // beyond the focus
			    {{1.5f, 2}, 4 - 2, 2},  // before it
			    {{1.5f, 4}, 4, 4},      // at it
			};
			std::vector<Point> points;
			std::vector<float> expected;
			for (const Case& c : cases)
			{
				points.push_back(c.p);
				// u = fs (tx + rx) / c = (tx + rx) / 2 with fs = 512 Hz and c = 1024 mm/s.
				expected.push_back(10 + (c.transmitMm + c.receiveMm) / 2);
			}
			// expectSamples names the failing sample: its index is the case's.
			expectSamples(beamformPoints(acquisition, *ramp, points), expected,
			              "on the focal plane, beyond, before and at the focus");
		}
	}
}
