// The SIMUS script against the stand-in pymust (tests/simulation/python): what reaches simus, in
// pymust's units and frame, and how its RF becomes the echo image.

#include "simulation/SimusContext.h"

#include "simulation/SimusTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Velquari::US
{
	namespace
	{
		class SimusScriptTest : public Testing::SimusFixture
		{
		protected:
			static double recordedValue(const std::string& key, int call) { return recorded(key, call).at(0); }

			/// The element nearest to x (mm) along the array.
			static int nearestElement(const Transducer& transducer, double x)
			{
				const auto positions = transducer.elementPositions();
				int best = 0;
				for (int i = 1; i < int(positions.size()); ++i)
					if (std::abs(positions[std::size_t(i)].x() - x) < std::abs(positions[std::size_t(best)].x() - x))
						best = i;
				return best;
			}

		};

		/// The stand-in's RF: rf[n, j] = (n / fs in us) (j + 1) S A, S scatterers, A firing elements.
		double standInRf(int n, double fs, int element, int scatterers, int firing)
		{
			return n / fs * 1e6 * (element + 1) * scatterers * firing;
		}
	}

	TEST_F(SimusScriptTest, LinearArrayInSiUnitsWithSwitchedOffElementsAndMovingScatterers)
	{
		const Transducer linear = Transducer::createLinear(16, 0.3);
		// Transmit apertures of 8 of the 16 elements: the others are switched off.
		const FrameAcquisition acquisition = Testing::focusedAcquisition(linear, 2, 8, 12);
		const std::vector<Eigen::Vector3d> scatterers{{0.1, 10, 0}, {-2, 14, 0}};
		const std::vector<Eigen::Vector3d> offsets{{0, 0, 0}, {0.5, -0.25, 0}};
		SimusContext context;
		context.initialize();
		ASSERT_TRUE(context.available()) << context.errorText();
		const std::unique_ptr<SharedImage> echoes =
		    context.simulate(acquisition, ChannelDataLayout(), scatterers, offsets, false);
		ASSERT_NE(echoes, nullptr);

		// One calibration call, then one call per event.
		ASSERT_EQ(simusCalls(), 3);
		for (int call = 0; call < 3; ++call)
		{
			EXPECT_DOUBLE_EQ(recordedValue("c", call), 1540.0);
			EXPECT_DOUBLE_EQ(recordedValue("fs", call), 20e6);
			EXPECT_DOUBLE_EQ(recordedValue("fc", call), 5e6);
			EXPECT_DOUBLE_EQ(recordedValue("TXnow", call), 2.0);
			EXPECT_DOUBLE_EQ(recordedValue("pitch", call), 0.3e-3);
			EXPECT_DOUBLE_EQ(recordedValue("Nelements", call), 16.0);
			EXPECT_TRUE(std::isinf(recordedValue("radius", call)));
		}

		// Calibration: the first scatterer alone, the element nearest to it firing alone at time 0.
		const int nearest = nearestElement(linear, 0.1);
		EXPECT_EQ(recorded("x", 0), std::vector<double>{0.1e-3});
		EXPECT_EQ(recorded("z", 0), std::vector<double>{10e-3});
		EXPECT_EQ(recorded("RC", 0), std::vector<double>{1.0});
		std::vector<double> alone(16, 0.0);
		alone[std::size_t(nearest)] = 1.0;
		EXPECT_EQ(recorded("TXapodization", 0), alone);
		EXPECT_EQ(recorded("delays", 0), std::vector<double>(16, 0.0));

		for (int e = 0; e < 2; ++e)
		{
			const PulseEchoEvent::Transmit& transmit = acquisition.events()[std::size_t(e)].transmit;
			const std::vector<double> delays = transmit.calculateDelays(linear);
			const std::vector<double> sentDelays = recorded("delays", e + 1);
			const std::vector<double> apodization = recorded("TXapodization", e + 1);
			for (int k = 0; k < 16; ++k)
			{
				const bool fires = k >= transmit.apertureFirst && k <= transmit.apertureLast;
				EXPECT_EQ(apodization[std::size_t(k)], fires ? 1.0 : 0.0) << e << " " << k;
				EXPECT_DOUBLE_EQ(sentDelays[std::size_t(k)], fires ? delays[std::size_t(k - transmit.apertureFirst)] : 0.0)
				    << e << " " << k;
			}
			const std::vector<double> x = recorded("x", e + 1);
			const std::vector<double> z = recorded("z", e + 1);
			ASSERT_EQ(x.size(), 2u);
			for (std::size_t s = 0; s < 2; ++s)
			{
				EXPECT_NEAR(x[s], (scatterers[s].x() + offsets[std::size_t(e)].x()) / 1000, 1e-15);
				EXPECT_NEAR(z[s], (scatterers[s].y() + offsets[std::size_t(e)].y()) / 1000, 1e-15);
			}
		}

		// Receive aperture on x, 200 samples (10 us at 20 MHz) on y, events on z, scaled by the
		// calibration's peak.
		const ImageDescriptor& d = echoes->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::Float);
		ASSERT_EQ(d.dimensions(), Eigen::Vector3i(12, 200, 2));
		const double peak = standInRf(199, 20e6, nearest, 1, 1);
		const float* samples = static_cast<const float*>(echoes->mem().data());
		for (int e = 0; e < 2; ++e)
		{
			const PulseEchoEvent& event = acquisition.events()[std::size_t(e)];
			const int firing = event.transmit.apertureLast - event.transmit.apertureFirst + 1;
			for (int n : {0, 1, 57, 199})
				for (int c : {0, 5, 11})
					EXPECT_NEAR(samples[d.index(c, n, e)],
					            standInRf(n, 20e6, event.receive.apertureFirst + c, 2, firing) / peak, 1e-5)
					    << "event " << e << " sample " << n << " channel " << c;
		}
	}

	TEST_F(SimusScriptTest, ConvexArrayPitchIsTheChordAndDepthsCountFromTheOutermostElements)
	{
		const Transducer convex = Transducer::createConvex(16, 0.3, 40);
		const FrameAcquisition acquisition = Testing::planeWaveAcquisition(convex, 1, 16);
		const std::vector<Eigen::Vector3d> scatterers{{1.0, 12, 0}};
		SimusContext context;
		ASSERT_NE(context.simulate(acquisition, ChannelDataLayout(), scatterers, {Eigen::Vector3d::Zero()}, false), nullptr);

		const auto positions = convex.elementPositions();
		EXPECT_NEAR(recordedValue("pitch", 1), (positions[1] - positions[0]).norm() / 1000, 1e-12);
		EXPECT_DOUBLE_EQ(recordedValue("radius", 1), 0.04);
		// The apex lies above the chord through the outermost elements by their depth below it.
		const double apexAboveChord = -positions[0].y();
		ASSERT_GT(apexAboveChord, 0.0);
		EXPECT_NEAR(recordedValue("z", 1), (12 + apexAboveChord) / 1000, 1e-12);
		EXPECT_NEAR(recordedValue("x", 1), 1.0 / 1000, 1e-15);
		std::vector<double> alone(16, 0.0);
		alone[std::size_t(nearestElement(convex, 1.0))] = 1.0;
		EXPECT_EQ(recorded("TXapodization", 0), alone);
	}

	TEST_F(SimusScriptTest, BelowFourSamplesPerPeriodSimulatesAtAMultipleAndKeepsEveryKthSample)
	{
		struct Case
		{
			double fs;
			int step;
		};
		// f0 = 5 MHz: pymust needs fs >= 20 MHz.
		for (const Case c : {Case{15e6, 2}, Case{6e6, 4}, Case{20e6, 1}})
		{
			Testing::python().execute("pymust.reset()");
			const Transducer linear = Transducer::createLinear(8, 0.3);
			const FrameAcquisition acquisition = Testing::planeWaveAcquisition(linear, 1, 8, c.fs);
			SimusContext context;
			const std::unique_ptr<SharedImage> echoes =
			    context.simulate(acquisition, ChannelDataLayout(), {Eigen::Vector3d(0.05, 10, 0)}, {Eigen::Vector3d::Zero()}, false);
			ASSERT_NE(echoes, nullptr) << c.fs;
			EXPECT_DOUBLE_EQ(recordedValue("fs", 1), c.fs * c.step) << c.fs;

			// The kept samples are those at m / fs: the stand-in's RF at n = m k.
			const double simulated = c.fs * c.step;
			const int simulatedSamples = int(std::lround(simulated * 1e-5));
			const int kept = (simulatedSamples + c.step - 1) / c.step;
			ASSERT_EQ(echoes->descriptor().height, kept) << c.fs;
			const int nearest = nearestElement(linear, 0.05);
			const double peak = standInRf((kept - 1) * c.step, simulated, nearest, 1, 1);
			const float* samples = static_cast<const float*>(echoes->mem().data());
			for (int m : {1, kept / 2, kept - 1})
				EXPECT_NEAR(samples[echoes->descriptor().index(3, m, 0)], standInRf(m * c.step, simulated, 3, 1, 8) / peak, 1e-5)
				    << c.fs << " sample " << m;
			// And at the requested rate: sample m lies at m / fs.
			EXPECT_NEAR(standInRf(kept / 2 * c.step, simulated, 0, 1, 1), (kept / 2) / c.fs * 1e6, 1e-9);
		}
	}

	TEST_F(SimusScriptTest, ARealPymustAssertionFailsTheSimulationInsteadOfCrashing)
	{
		// A pymust that refuses every call (as the real one refuses fs < 4 f0): no echoes, no crash.
		Testing::python().execute("import pymust\noriginal_simus = pymust.simus\n"
		                          "def refusing(*a, **k):\n    assert False, 'fs must be at least 4 fc'\n"
		                          "pymust.simus = refusing");
		const Transducer linear = Transducer::createLinear(8, 0.3);
		const FrameAcquisition acquisition = Testing::planeWaveAcquisition(linear, 1, 8);
		SimusContext context;
		const auto echoes =
		    context.simulate(acquisition, ChannelDataLayout(), {Eigen::Vector3d(0, 10, 0)}, {Eigen::Vector3d::Zero()}, false);
		Testing::python().execute("pymust.simus = original_simus");
		EXPECT_EQ(echoes, nullptr);
	}
}

namespace Velquari::US
{
	TEST_F(SimusScriptTest, WithoutScatterersTheEchoesAreSilent)
	{
		const FrameAcquisition acquisition = Testing::planeWaveAcquisition(Transducer::createLinear(8, 0.3), 2, 8);
		SimusContext context;
		const auto echoes = context.simulate(acquisition, ChannelDataLayout(), {}, {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()}, false);
		ASSERT_NE(echoes, nullptr);
		EXPECT_EQ(echoes->descriptor().dimensions(), Eigen::Vector3i(8, 1, 2));
		EXPECT_EQ(echoes->descriptor().pixelType, PixelType::Float);
		for (int e = 0; e < 2; ++e)
			for (int c = 0; c < 8; ++c)
				EXPECT_EQ(static_cast<const float*>(echoes->mem().data())[echoes->descriptor().index(c, 0, e)], 0.0f);
		EXPECT_EQ(simusCalls(), 0);
	}
}
