/*
 * Checks the point-scatterer simulator against values worked out independently. Hand-computed
 * transmit paths check transmitTime for each wave type. Echo peaks on the nearest element are
 * checked at the round-trip time for several mixes of wave type, pixel type and RF or IQ. Further
 * tests cover image shape, equivalence of memory layouts, int16 scaling, recovery of RF from IQ,
 * refusal of bad input, and the wrapping into a set. Each test builds the same fixed 64-element
 * linear acquisition and reads samples by channel, sample and event whatever the layout.
 */
#include "support/PointScatterers.h"

#include "model/ChannelData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace Velquari::US::Testing
{
	namespace
	{
		constexpr double pi = 3.14159265358979323846;

		// Lengths are in mm and times in s, so the speed of sound is in mm/s; 20 MHz sampling
		// gives four samples per 5 MHz cycle.
		FrameParameters parameters(EventType type)
		{
			FrameParameters p;
			p.eventType = type;
			p.endDepth = 30;
			p.pulseFrequency = 5e6;
			p.pulseLength = 2;
			p.speedOfSound = 1540000;
			p.maxTransmitAperture = 64;
			p.maxReceiveAperture = 64;
			p.receiveSamplingFrequency = 20e6;
			p.focused = {15, 0, 8};
			p.planeWave = {0.3, 1, 3};
			p.divergingWave = {10, 0.3, 1, 3};
			return p;
		}

		FrameAcquisition acquisition(EventType type)
		{
			// The 64 elements give the 64 receive channels that ShapeFollowsTheAcquisition
			// expects.
			return FrameAcquisition(Transducer::createLinear(64, 0.3), parameters(type));
		}

		/// Echo time (s) written out again here from the wave geometry, for an independent check.
		double referenceEchoTime(const PulseEchoEvent& event, const Eigen::Vector3d& element, const Eigen::Vector3d& p)
		{
			const auto& t = event.transmit;
			const Eigen::Vector3d a = t.timeZeroPoint, f = t.waveFiducial;
			double path = 0;
			// Plane wave: the in-plane projection of P - A on the direction F; z is ignored
			// throughout.
			if (t.eventType == EventType::PlaneWave)
				path = f.x() * (p.x() - a.x()) + f.y() * (p.y() - a.y());
			else if (t.eventType == EventType::DivergingWave)
				path = std::hypot(p.x() - f.x(), p.y() - f.y()) - std::hypot(a.x() - f.x(), a.y() - f.y());
			else
			{
				// This matches the header's (P - F).(F - B) > 0 rule only for beams along +y; a
				// point at the focal depth takes the minus branch, as the third focused row
				// expects.
				const bool beyondFocus = p.y() > f.y();  // beams here point straight down
				const double toFocus = std::hypot(a.x() - f.x(), a.y() - f.y());
				const double focusToPoint = std::hypot(p.x() - f.x(), p.y() - f.y());
				path = beyondFocus ? toFocus + focusToPoint : toFocus - focusToPoint;
			}
			// Adds the receive leg from the point back to the element; mm divided by mm/s gives
			// seconds.
			return (path + std::hypot(p.x() - element.x(), p.y() - element.y())) / t.speedOfSound;
		}

		/// Sample of memory coordinates for semantic (channel, sample, event), component k, as double.
		double sampleAt(const MemImage& image, const ChannelDataLayout& layout, int c, int s, int e, int k = 0)
		{
			// packVec turns semantic coordinates into memory coordinates of the layout; the pixel
			// index times the channel count plus k picks I (0) or Q (1). Any pixel type other than
			// int16 is read as float.
			const Eigen::Vector3i m = layout.packVec(c, s, e);
			const ImageDescriptor& d = image.descriptor();
			const std::size_t i = d.index(m[0], m[1], m[2]) * d.channels + k;
			if (d.pixelType == PixelType::Int16)
				return static_cast<const std::int16_t*>(image.data())[i];
			return static_cast<const float*>(image.data())[i];
		}

		struct Case
		{
			EventType type;
			int pixelType;
			bool iq;
		};

		// Builds names such as "PlaneInt16Iq" from the three fields.
		std::string caseName(const ::testing::TestParamInfo<Case>& info)
		{
			const char* type = info.param.type == EventType::Focused     ? "Focused"
			                   : info.param.type == EventType::PlaneWave ? "Plane"
			                                                             : "Diverging";
			return std::string(type) + (info.param.pixelType == PixelType::Int16 ? "Int16" : "Float") +
			       (info.param.iq ? "Iq" : "Rf");
		}
	}

	TEST(PointScatterers, TransmitTimeFormulas)
	{
		const double c = 1540000;
		PulseEchoEvent::Transmit t;
		t.speedOfSound = c;
		struct Row
		{
			EventType type;
			Eigen::Vector3d a, f, b, p;
			double path;  // mm
		};
		// Row 1: |A - F| = sqrt(2^2 + 20^2) = sqrt(404), and P lies 10 mm beyond the focus, so
		// +10. Row 5: (P - A) = (6, 10), dotted with (0.6, 0.8), gives 3.6 + 8. Row 7: sqrt(3^2 +
		// 40^2) - sqrt(4^2 + 10^2).
		const std::vector<Row> rows = {
		    // Focused at (0, 20), from (0, 0); A on the aperture edge.
		    {EventType::Focused, {-2, 0, 0}, {0, 20, 0}, {0, 0, 0}, {0, 30, 0}, std::sqrt(404.0) + 10},
		    {EventType::Focused, {-2, 0, 0}, {0, 20, 0}, {0, 0, 0}, {0, 5, 0}, std::sqrt(404.0) - 15},
		    {EventType::Focused, {-2, 0, 0}, {0, 20, 0}, {0, 0, 0}, {3, 20, 0}, std::sqrt(404.0) - 3},
		    // Plane wave: distance along the direction from A.
		    {EventType::PlaneWave, {0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {3, 10, 0}, 10},
		    {EventType::PlaneWave, {-5, 0, 0}, {0.6, 0.8, 0}, {0, 0, 0}, {1, 10, 0}, 0.6 * 6 + 8},
		    // Diverging from 10 mm behind the array.
		    {EventType::DivergingWave, {0, 0, 0}, {0, -10, 0}, {0, 0, 0}, {0, 10, 0}, 10},
		    {EventType::DivergingWave, {4, 0, 0}, {0, -10, 0}, {0, 0, 0}, {3, 30, 0}, std::sqrt(1609.0) - std::sqrt(116.0)},
		};
		for (const Row& row : rows)
		{
			t.eventType = row.type;
			t.timeZeroPoint = row.a;
			t.waveFiducial = row.f;
			t.waveStart = row.b;
			// Times are around 1e-5 s, so 1e-15 allows only rounding error.
			EXPECT_NEAR(transmitTime(t, row.p), row.path / c, 1e-15) << int(row.type) << " " << row.p.transpose();
		}
	}

	class PointScattererEcho : public ::testing::TestWithParam<Case>
	{
	};

	TEST_P(PointScattererEcho, PeaksAtTheRoundTripTimeOnTheNearestElement)
	{
		const Case param = GetParam();
		const FrameAcquisition acq = acquisition(param.type);
		const Eigen::Vector3d p(1.2, 20, 0);
		ChannelDataFormat format;
		format.pixelType = param.pixelType;
		format.iq = param.iq;
		const auto image = simulatePointScatterers(acq, {{{p.x(), p.y()}, 1}}, format);
		ASSERT_NE(image, nullptr);

		const auto elements = acq.transducer().elementPositions();
		// The nearest element is chosen by lateral distance alone; on a tie the lower index is
		// kept.
		int nearest = 0;
		for (int n = 0; n < int(elements.size()); ++n)
			if (std::abs(elements[n].x() - p.x()) < std::abs(elements[nearest].x() - p.x()))
				nearest = n;

		const int samples = image->descriptor().height;
		for (int e = 0; e < int(acq.events().size()); ++e)
		{
			const PulseEchoEvent& event = acq.events()[e];
			const auto& rx = event.receive;
			// Events whose receive aperture leaves out that element recorded nothing for it.
			if (nearest < rx.apertureFirst || nearest > rx.apertureLast)
				continue;
			// The mapping is indexed from the aperture's first element, not from element 0.
			const int channel = rx.elementToChannelMapping[nearest - rx.apertureFirst];
			// Fractional sample index of the echo: (tau - startTime) * fs.
			const double predicted = (referenceEchoTime(event, elements[nearest], p) - rx.startTime) * rx.samplingFrequency;
			// The margin keeps the predicted peak inside the trace, so the argmax cannot be pinned
			// at an edge.
			ASSERT_GT(predicted, 1);
			ASSERT_LT(predicted, samples - 2);
			int best = 0;
			double bestValue = -1e300;
			for (int s = 0; s < samples; ++s)
			{
				// For IQ, the magnitude is the Gaussian envelope, which peaks at tau. For RF, the
				// cosine crest is at tau, and with four samples per cycle some sample lies within
				// one sample of it.
				const double value = param.iq ? std::hypot(sampleAt(*image, format.layout, channel, s, e, 0),
				                                           sampleAt(*image, format.layout, channel, s, e, 1))
				                              : sampleAt(*image, format.layout, channel, s, e);
				if (value > bestValue)
					bestValue = value, best = s;
			}
			EXPECT_LE(std::abs(best - predicted), 1.0) << "event " << e << ": peak at " << best << ", predicted " << predicted;
		}
	}

	INSTANTIATE_TEST_SUITE_P(
	    Modes, PointScattererEcho,
	    ::testing::Values(Case{EventType::Focused, PixelType::Float, false}, Case{EventType::Focused, PixelType::Int16, false},
	                      Case{EventType::Focused, PixelType::Float, true}, Case{EventType::PlaneWave, PixelType::Float, false},
	                      Case{EventType::PlaneWave, PixelType::Int16, false}, Case{EventType::PlaneWave, PixelType::Int16, true},
	                      Case{EventType::DivergingWave, PixelType::Float, false},
	                      Case{EventType::DivergingWave, PixelType::Int16, false},
	                      Case{EventType::DivergingWave, PixelType::Float, true}),
	    caseName);

	TEST(PointScatterers, ShapeFollowsTheAcquisition)
	{
		const FrameAcquisition acq = acquisition(EventType::PlaneWave);
		const auto& rx = acq.events()[0].receive;
		// The same formula that sampleCount documents, applied to the first event's receive
		// window.
		const int samples = int(std::ceil((rx.endTime - rx.startTime) * rx.samplingFrequency)) + 1;
		for (bool iq : {false, true})
		{
			ChannelDataFormat format;
			format.iq = iq;
			// An empty scatterer list still yields a full-sized image.
			const auto image = simulatePointScatterers(acq, {}, format);
			EXPECT_EQ(image->descriptor().width, 64);
			EXPECT_EQ(image->descriptor().height, samples);
			// The plane-wave parameters used here give three events, one slice each.
			EXPECT_EQ(image->descriptor().slices, 3);
			EXPECT_EQ(image->descriptor().channels, iq ? 2 : 1);
			EXPECT_EQ(image->descriptor().pixelType, PixelType::Float);
		}
		EXPECT_EQ(sampleCount(acq), samples);
		EXPECT_EQ(channelCount(acq), 64);
	}

	TEST(PointScatterers, LayoutsHoldTheSameSamples)
	{
		// Checked against the model's own permutation.
		const FrameAcquisition acq = acquisition(EventType::DivergingWave);
		// Two scatterers of different amplitude make the samples differ from one another.
		const std::vector<PointScatterer> scatterers = {{{0, 12}, 1}, {{-3, 20}, 0.5}};
		ChannelDataFormat format;
		format.pixelType = PixelType::Int16;
		format.iq = true;
		const auto standard = simulatePointScatterers(acq, scatterers, format);
		using A = ChannelDataLayout::Axis;
		for (const ChannelDataLayout& layout :
		     {ChannelDataLayout(A::FastTime, A::Channels, A::SlowTime), ChannelDataLayout(A::SlowTime, A::FastTime, A::Channels),
		      ChannelDataLayout(A::FastTime, A::SlowTime, A::Channels)})
		{
			format.layout = layout;
			const auto permuted = simulatePointScatterers(acq, scatterers, format);
			// The reference is the default-layout image reordered by the model's own permutation;
			// equality compares the whole image.
			const auto expected = permuteChannelData(*standard, ChannelDataLayout(), layout);
			ASSERT_NE(expected, nullptr);
			EXPECT_TRUE(*permuted == *expected);
		}
	}

	TEST(PointScatterers, Int16IsTheScaledFloatAndIqIsTheMixedDownAnalyticSignal)
	{
		const FrameAcquisition acq = acquisition(EventType::PlaneWave);
		// A negative amplitude checks that the sign survives scaling and mixing.
		const std::vector<PointScatterer> scatterers = {{{0, 10}, 1}, {{2, 11}, -0.7}, {{-4, 25}, 2}};
		ChannelDataFormat format;
		const auto rf = simulatePointScatterers(acq, scatterers, format);
		format.iq = true;
		const auto iq = simulatePointScatterers(acq, scatterers, format);
		format.iq = false;
		format.pixelType = PixelType::Int16;
		const auto rf16 = simulatePointScatterers(acq, scatterers, format);

		const auto& rfData = static_cast<const TypedImage<float>&>(*rf);
		const auto& iqData = static_cast<const TypedImage<float>&>(*iq);
		const auto& rf16Data = static_cast<const TypedImage<std::int16_t>&>(*rf16);
		double peak = 0;
		// The peak is taken over absolute values, which is what int16 scaling normalises to.
		for (std::size_t i = 0; i < rfData.size(); ++i)
			peak = std::max(peak, std::abs(double(rfData.pointer()[i])));
		ASSERT_GT(peak, 0);

		const double f0 = acq.events()[0].transmit.pulseFrequency;
		const double fs = acq.events()[0].receive.samplingFrequency;
		const double t0 = acq.events()[0].receive.startTime;
		int largest = 0;
		for (int e = 0; e < rf->descriptor().slices; ++e)
			for (int s = 0; s < rf->descriptor().height; ++s)
				for (int c = 0; c < rf->descriptor().width; ++c)
				{
					const double v = rfData.at(c, s, e);
					// The int16 sample should be v * int16Peak / peak, rounded, hence half a unit
					// of tolerance plus a little slack.
					EXPECT_LE(std::abs(rf16Data.at(c, s, e) - v * 8000 / peak), 0.5 + 1e-3) << c << " " << s << " " << e;
					largest = std::max(largest, std::abs(int(rf16Data.at(c, s, e))));
					// Re(iq(t) exp(i 2 pi f0 t)) gives back the RF trace.
					const std::complex<double> baseband(iqData.at(c, s, e, 0), iqData.at(c, s, e, 1));
					// Sample s lies at startTime + s / fs, taken from event 0.
					const double t = t0 + s / fs;
					// Multiplying by exp(+i 2 pi f0 t) undoes the mix-down; its real part is the
					// RF sample. The tolerance scales with the signal peak.
					EXPECT_NEAR((baseband * std::polar(1.0, 2 * pi * f0 * t)).real(), v, 1e-5 * std::max(1.0, peak));
				}
		// The largest sample maps exactly onto int16Peak.
		EXPECT_EQ(largest, 8000);
	}

	TEST(PointScatterers, RefusesWhatItCannotSimulate)
	{
		const FrameAcquisition acq = acquisition(EventType::PlaneWave);
		ChannelDataFormat format;
		format.pixelType = PixelType::UInt16;
		try
		{
			simulatePointScatterers(acq, {}, format);
			FAIL() << "no exception";
		}
		catch (const std::invalid_argument& e)
		{
			// The message gives the pixel type as its numeric value.
			EXPECT_STREQ(e.what(), "simulatePointScatterers: pixel type 5123 is neither int16 nor float");
		}

		FrameAcquisition silent = acq;
		// Only event 1 is made invalid, so the message must name that zero-based index.
		silent.events()[1].transmit.pulseLength = 0;
		try
		{
			simulatePointScatterers(silent, {}, ChannelDataFormat());
			FAIL() << "no exception";
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_STREQ(e.what(), "simulatePointScatterers: event 1 needs a positive pulse frequency, pulse length, "
			                       "speed of sound and sampling frequency");
		}
	}

	TEST(PointScatterers, SetCarriesTheAcquisitionAndLayout)
	{
		const FrameAcquisition acq = acquisition(EventType::Focused);
		ChannelDataFormat format;
		using A = ChannelDataLayout::Axis;
		format.layout = ChannelDataLayout(A::FastTime, A::Channels, A::SlowTime);
		const auto set = pointScattererSet(acq, {{{0, 10}, 1}}, format);
		// Kind 2 and modality 4 are the values the header documents for channel-data sets.
		EXPECT_EQ(set->kind(), 2);
		EXPECT_EQ(set->modality(), 4);
		ASSERT_EQ(set->size(), 1);
		EXPECT_TRUE(isChannelData(*set, 0));
		// The acquisition is stored whole, so it compares equal to the source.
		EXPECT_TRUE(getFrameAcquisition(*set, 0) == acq);
		ASSERT_NE(set->components().get<ChannelDataLayout>(), nullptr);
		EXPECT_TRUE(*set->components().get<ChannelDataLayout>() == format.layout);
		// The set's frame must equal a fresh simulation with the same inputs, so the simulation
		// must give the same result on each call.
		EXPECT_TRUE(set->get(0)->mem() == *simulatePointScatterers(acq, {{{0, 10}, 1}}, format));
	}
}
