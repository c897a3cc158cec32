/*
 * Exercises SimulatedChannelDataStream through TestSimulatedStream: its defaults, pacing, the
 * frames it emits and the settings it refuses. Most tests switch to simple echoes without noise
 * via simpleEchoes, then pull frames through getNextAcquisition or through doWork, whose emissions
 * EmissionRecorder collects. Frames are flattened to doubles with sampleOf and valuesOf and
 * compared with reference frames from the test support. Log captures check that each refused
 * setting, sequence or configuration is reported and leaves the earlier value in place. setEchoes
 * replaces the SIMUS result, so padding, cropping, scaling, saturation and failing downloads can
 * be set up without running that simulation.
 */
#include "SimulatedStreamTestSupport.h"
#include "support/PluginShadersGlTest.h"

#include "model/ChannelData.h"
#include "simulation/PulseOverlay.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironmentVariable.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Velquari::US
{
	using Testing::EmissionRecorder;
	using Velquari::Testing::LogCapture;
	using Testing::TestSimulatedStream;
	using Testing::sequenceOf;

	namespace
	{
		// Every log entry these tests look for is expected under this category.
		constexpr const char* kCategory = "SimulatedChannelDataStream";

		FrameAcquisition planeWaves() { return Testing::smallAcquisition(EventType::PlaneWave, false, 16, 16); }

		/// A stream with simple echoes (SIMUS off), no noise and the given sequence.
		void simpleEchoes(SimulatedChannelDataStream& stream, const AcquisitionSequence& sequence, int pixelType)
		{
			// The sequence is set last, after SIMUS is off. With SIMUS on, setting a sequence runs
			// the SIMUS step, as SimusFailureFallsBackToSimpleEchoes shows.
			stream.setUseSIMUS(false);
			stream.setNoiseAmplitude(0.0);
			stream.setPixelType(pixelType);
			stream.setAcquisitionSequence(sequence);
		}

		double sampleOf(const MemImage& image, std::size_t i)
		{
			double value = 0;
			// Reads sample i in the image's own type and widens it to double.
			visitPixelType(image.descriptor().pixelType, [&](auto tag) {
				value = double(static_cast<const typename decltype(tag)::type*>(image.data())[i]);
			});
			return value;
		}

		std::vector<double> valuesOf(const MemImage& image)
		{
			// Flattens a frame into doubles, so that frames compare with == whatever their pixel
			// type.
			std::vector<double> values(image.descriptor().pixelCount());
			for (std::size_t i = 0; i < values.size(); ++i)
				values[i] = sampleOf(image, i);
			return values;
		}

		/// An image that cannot be read: its only copy fails to download.
		class LostRepresentation : public ImageRepresentation
		{
		public:
			// The descriptor is available but download always throws, so any step that needs the
			// samples on the CPU fails with "device lost".
			explicit LostRepresentation(const ImageDescriptor& d) : m_descriptor(d) {}
			const ImageDescriptor& descriptor() const override { return m_descriptor; }
			std::unique_ptr<MemImage> download() const override { throw std::runtime_error("device lost"); }

		private:
			ImageDescriptor m_descriptor;
		};
	}

	using SimulatedStream = Testing::PluginShadersGlTest;

	TEST_F(SimulatedStream, DefaultsAndIdentity)
	{
		TestSimulatedStream stream;
		// Pins the state a new stream starts in: SIMUS on and cached, Int16 samples, 30 frames per
		// second, amplitudes 10, 50 and 0.5, phantom at (0, 10, 0), and no sequence, hence no
		// frames.
		EXPECT_EQ(stream.name(), "Simulated Channel Data Stream");
		EXPECT_EQ(stream.uuid(), "SimulatedChannelDataStream");
		EXPECT_EQ(stream.kind(), 6);
		EXPECT_EQ(stream.modality(), 4);
		EXPECT_TRUE(stream.supportsPausing());
		EXPECT_TRUE(stream.workerThreadRequiresOpenGl());
		EXPECT_EQ(stream.size(), 0);
		EXPECT_TRUE(stream.useSIMUS());
		EXPECT_TRUE(stream.cacheSIMUSechos());
		EXPECT_EQ(stream.pixelType(), PixelType::Int16);
		EXPECT_EQ(stream.targetFrameRate(), 30.0);
		EXPECT_EQ(stream.echoAmplitude(), 10.0);
		EXPECT_EQ(stream.transmitAmplitude(), 50.0);
		EXPECT_EQ(stream.noiseAmplitude(), 0.5);
		EXPECT_EQ(stream.phantomOrigin(), Eigen::Vector3d(0, 10, 0));
		EXPECT_EQ(stream.phantomType(), 0);
		EXPECT_EQ(stream.interEventPhantomMotion(), Eigen::Vector3d::Zero());
		EXPECT_TRUE(stream.channelDataLayout() == ChannelDataLayout());
		EXPECT_TRUE(stream.getNextAcquisition().empty());
	}

	TEST_F(SimulatedStream, PacesItselfAndEmitsNothingWithoutASequence)
	{
		TestSimulatedStream stream;
		EmissionRecorder recorder(stream);
		using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
		for (int call = 0; call < 3; ++call)
		{
			const auto before = std::chrono::steady_clock::now();
			const Stream::WorkContinuation next = stream.doWork();
			const auto after = std::chrono::steady_clock::now();
			EXPECT_TRUE(next.callAgain);
			// The next due time must be one period after the call, bounded by clock readings taken
			// before and after it.
			EXPECT_GE(next.due, before + Ticks(333333));
			EXPECT_LE(next.due, after + Ticks(333333));
		}
		// Without a sequence doWork emits nothing, yet still asks to be called again.
		EXPECT_EQ(recorder.count(), 0u);

		// The device clock ran on meanwhile: 3 x 33 ms.
		simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Int16);
		stream.doWork();
		stream.doWork();
		const auto items = recorder.items();
		ASSERT_EQ(items.size(), 2u);
		// The device clock moves in whole steps of 33: the second frame is 132 = 4 × 33, not the
		// 133 that 4 × 33.33 would give.
		EXPECT_EQ(items[0]->timestampDevice(), 99u);
		EXPECT_EQ(items[1]->timestampDevice(), 132u);
	}

	TEST_F(SimulatedStream, DeviceTimestampsFollowTheFrameRate)
	{
		TestSimulatedStream stream;
		simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Int16);
		EmissionRecorder recorder(stream);
		for (int call = 0; call < 3; ++call)
			stream.doWork();
		// Stamps run 0, 33, 66, then 99, which is still 33 after the rate change. Then 241 = 99 +
		// 142, where 142 is 1000 / 7 without its fraction.
		stream.setTargetFrameRate(7.0);
		stream.doWork();
		stream.doWork();
		std::vector<std::uint64_t> stamps;
		for (const auto& item : recorder.items())
		{
			stamps.push_back(item->timestampDevice());
			EXPECT_EQ(item->images()->modality(), 4);
			// One frame of several events: one 3-D image, which processing takes as channel data.
			EXPECT_EQ(item->images()->kind(), 2);
			EXPECT_EQ(item->stream(), &stream);
		}
		EXPECT_EQ(stamps, (std::vector<std::uint64_t>{0, 33, 66, 99, 241}));
	}

	TEST_F(SimulatedStream, InvalidFrameRatesAndPixelTypesAreRefused)
	{
		TestSimulatedStream stream;
		LogCapture log;
		for (double bad : {0.0, -5.0, std::nan("")})
			stream.setTargetFrameRate(bad);
		EXPECT_EQ(stream.targetFrameRate(), 30.0);
		EXPECT_TRUE(log.contains(4, kCategory, "Target frame rate 0 is not a number above 0; keeping 30 frames per second"));
		EXPECT_TRUE(log.contains(4, kCategory, "Target frame rate nan is not a number above 0; keeping 30 frames per second"));
		stream.setPixelType(PixelType::HalfFloat);
		// HalfFloat and an arbitrary number are both refused and Int16 is kept; Float is then
		// accepted.
		stream.setPixelType(1234);
		EXPECT_EQ(stream.pixelType(), PixelType::Int16);
		EXPECT_TRUE(log.contains(4, kCategory,
		                         "Pixel type 1234 cannot hold simulated channel data (integer and float types can); keeping 5122"));
		stream.setPixelType(PixelType::Float);
		EXPECT_EQ(stream.pixelType(), PixelType::Float);
	}

	// The frames hold the transmit pulse on the channels of transmitting elements and one echo per
	// scatterer and transmit element, where the array's geometry puts them.
	TEST_F(SimulatedStream, FramesHoldTransmitPulsesAndEchoesWhereTheGeometryPutsThem)
	{
		for (int pixelType : {PixelType::Float, PixelType::Int16})
			for (bool convex : {false, true})
			{
				SCOPED_TRACE(::testing::Message() << "pixel type " << pixelType << (convex ? ", convex" : ", linear"));
				const FrameAcquisition acquisition = Testing::smallAcquisition(EventType::Focused, convex, 8, 16);
				TestSimulatedStream stream;
				// The origin is moved off the array centre. The reference frame gets the same
				// scatterer with the stream's default transmit amplitude 50 and echo amplitude 10.
				stream.setPhantomOrigin(Eigen::Vector3d(1.0, 12.0, 0.0));
				simpleEchoes(stream, sequenceOf(acquisition), pixelType);
				const auto frames = stream.getNextAcquisition();
				ASSERT_EQ(frames.size(), 1u);
				const MemImage& frame = frames[0].first->mem();
				const auto expected = Testing::referenceFrame(acquisition, {Eigen::Vector3d(1.0, 12.0, 0.0)}, 50.0, 10.0);
				ASSERT_EQ(frame.descriptor().pixelCount(), expected.size());
				EXPECT_EQ(frame.descriptor().pixelType, pixelType);
				// int16: each addition rounds (half a unit), a few pulses overlap.
				const double tolerance = pixelType == PixelType::Float ? 1e-3 : 4.0;
				int mismatches = 0;
				double peak = 0;
				for (std::size_t i = 0; i < expected.size(); ++i)
				{
					// The peak check keeps the test from passing on a frame and a reference that
					// are both empty.
					peak = std::max(peak, std::fabs(expected[i]));
					if (std::fabs(sampleOf(frame, i) - expected[i]) > tolerance && ++mismatches < 5)
						ADD_FAILURE() << "sample " << i << ": " << sampleOf(frame, i) << ", expected " << expected[i];
				}
				EXPECT_EQ(mismatches, 0);
				EXPECT_GT(peak, 50.0) << "the transmit pulse and the echoes are there";
				EXPECT_EQ(frames[0].first->modality(), 4);
			}
	}

	// The host tool's default frame (128 elements firing 11 plane waves over 0.3 rad, 40 mm deep)
	// with the 5 mm grid: 128 x 66 = 8448 echo pulses per channel and event, every one of them in
	// the frame, so that the grid's echoes are as strong on the right as on the left.
	TEST_F(SimulatedStream, EveryEchoOfTheGridPhantomReachesTheFullSizeFrame)
	{
		FrameParameters p = Testing::simulationParameters(EventType::PlaneWave, 128, 128);
		p.endDepth = 40.0;
		p.planeWave = {0.3, 1, 11};
		const FrameAcquisition acquisition(Transducer::createLinear(128, 0.3), p);
		TestSimulatedStream stream;
		stream.setPhantomType(1);
		simpleEchoes(stream, sequenceOf(acquisition), PixelType::Float);
		const auto frames = stream.getNextAcquisition();
		ASSERT_EQ(frames.size(), 1u);
		const MemImage& frame = frames[0].first->mem();

		std::vector<Eigen::Vector3d> grid;
		// 11 lateral positions from -25 to 25 mm times 6 depths from 10 to 35 mm give the 66
		// scatterers that phantom type 1 must produce.
		for (int i = -5; i <= 5; ++i)
			for (int j = 0; j <= 5; ++j)
				grid.emplace_back(5.0 * i, 10.0 + 5.0 * j, 0.0);
		const auto expected = Testing::referenceFrame(acquisition, grid, 50.0, 10.0);
		ASSERT_EQ(frame.descriptor().pixelCount(), expected.size());
		// Float sums of up to a few hundred pulses per sample, in another order than here.
		int mismatches = 0;
		// A tolerance of 1e-2 leaves room for float sums taken in a different order.
		for (std::size_t i = 0; i < expected.size(); ++i)
			if (std::fabs(sampleOf(frame, i) - expected[i]) > 1e-2 && ++mismatches < 5)
				ADD_FAILURE() << "sample " << i << ": " << sampleOf(frame, i) << ", expected " << expected[i];
		EXPECT_EQ(mismatches, 0);
	}

	TEST_F(SimulatedStream, ChannelsWithoutPulsesHoldOnlyTheNoise)
	{
		const FrameAcquisition acquisition = Testing::smallAcquisition(EventType::PlaneWave, false, 8, 16);
		TestSimulatedStream stream;
		// With phantom type 2 and echo amplitude 0, only transmit pulses remain; noise is 0 from
		// simpleEchoes. A channel therefore has energy exactly where referenceTransmitStarts gives
		// it a start.
		stream.setPhantomType(2);
		stream.setEchoAmplitude(0.0);
		simpleEchoes(stream, sequenceOf(acquisition), PixelType::Float);
		const auto frames = stream.getNextAcquisition();
		ASSERT_EQ(frames.size(), 1u);
		const MemImage& frame = frames[0].first->mem();
		const ImageDescriptor& d = frame.descriptor();
		// One start entry per trace, indexed x + z·width.
		const auto starts = Testing::referenceTransmitStarts(acquisition, d.width, d.height, 8);
		for (int z = 0; z < d.slices; ++z)
			for (int x = 0; x < d.width; ++x)
			{
				double energy = 0;
				for (int y = 0; y < d.height; ++y)
					energy += std::fabs(sampleOf(frame, d.index(x, y, z)));
				EXPECT_EQ(energy > 0, starts[std::size_t(x + z * d.width)] != Testing::kNone)
				    << "channel " << x << ", event " << z;
			}
	}

	TEST_F(SimulatedStream, FramesAreRebuiltOnlyWhenASettingChangesOrNoiseIsOn)
	{
		TestSimulatedStream stream;
		simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Int16);
		EmissionRecorder recorder(stream);
		// Emissions 0 and 1 come with nothing changed, 2 after the transmit amplitude changes, and
		// 3 and 4 with noise at 0.5.
		stream.doWork();
		stream.doWork();
		stream.setTransmitAmplitude(20.0);
		stream.doWork();
		stream.setNoiseAmplitude(0.5);
		stream.doWork();
		stream.doWork();
		const auto items = recorder.items();
		ASSERT_EQ(items.size(), 5u);
		// Returns the address of emission k's first MemImage. Comparing addresses shows separate
		// buffers; comparing contents shows separate values.
		const auto samples = [&](std::size_t k) { return &items[k]->images()->get(0)->mem(); };
		EXPECT_EQ(*samples(0), *samples(1)) << "nothing changed: the same frame is emitted again";
		EXPECT_NE(samples(1), samples(2)) << "the transmit amplitude changed";
		EXPECT_FALSE(*samples(1) == *samples(2));
		EXPECT_NE(samples(3), samples(4)) << "noise on: every frame is new";
		EXPECT_FALSE(*samples(3) == *samples(4)) << "with new noise";
	}

	// Every emission carries samples of its own: a receiver that works in place on its input
	// changes neither the stream's frame nor what later receivers and emissions get.
	TEST_F(SimulatedStream, ReceiversThatWriteTheirInputChangeNoOtherEmission)
	{
		TestSimulatedStream stream;
		simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Float);
		// The reference is taken before any receiver is connected.
		const std::vector<double> reference = valuesOf(stream.getNextAcquisition().at(0).first->mem());
		// While connected, this receiver overwrites every sample of each emission with 12345 and
		// marks the memory copy dirty.
		auto overwrite = stream.dataSignal.connect([](std::shared_ptr<const StreamData> data) {
			auto images = std::dynamic_pointer_cast<const ImageStreamData>(data)->images();
			MemImage& mem = images->get(0)->mem();
			std::fill_n(static_cast<float*>(mem.data()), mem.descriptor().pixelCount(), 12345.0f);
			images->get(0)->setDirtyMem();
		});
		EmissionRecorder recorder(stream);
		stream.doWork();
		stream.doWork();
		overwrite->disconnect();
		stream.doWork();
		const auto items = recorder.items();
		ASSERT_EQ(items.size(), 3u);
		// The first two emissions hold separate buffers, so the write into one could not reach the
		// other.
		EXPECT_NE(&items[0]->images()->get(0)->mem(), &items[1]->images()->get(0)->mem());
		EXPECT_EQ(valuesOf(items[2]->images()->get(0)->mem()), reference)
		    << "the emission after the overwriting receiver is the stream's own frame";
		EXPECT_EQ(valuesOf(stream.getNextAcquisition().at(0).first->mem()), reference);
	}

	TEST_F(SimulatedStream, NoiseIsZeroMeanWithTheNoiseAmplitudeAsDeviation)
	{
		for (bool onGl : {true, false})
		{
			SCOPED_TRACE(onGl ? "GL" : "CPU");
			// The second pass resets the fixture's m_context, so the stream makes its noise
			// without that GL context.
			if (!onGl)
				m_context.reset();
			TestSimulatedStream stream;
			// With transmit and echo amplitudes at zero, every sample is pure noise.
			stream.setTransmitAmplitude(0.0);
			stream.setEchoAmplitude(0.0);
			simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Float);
			stream.setNoiseAmplitude(2.0);
			for (int frame = 0; frame < 2; ++frame)
			{
				const auto frames = stream.getNextAcquisition();
				ASSERT_EQ(frames.size(), 1u);
				const MemImage& samples = frames[0].first->mem();
				const std::size_t n = samples.descriptor().pixelCount();
				double sum = 0, squares = 0;
				for (std::size_t i = 0; i < n; ++i)
				{
					sum += sampleOf(samples, i);
					squares += sampleOf(samples, i) * sampleOf(samples, i);
				}
				const double mean = sum / double(n);
				const double deviation = std::sqrt(squares / double(n) - mean * mean);
				// The mean must lie within five standard errors (5·2/√n) of zero, and the
				// deviation within 5% of 2.
				EXPECT_NEAR(mean, 0.0, 5 * 2.0 / std::sqrt(double(n))) << n << " samples";
				EXPECT_NEAR(deviation, 2.0, 0.05 * 2.0);
			}
		}
	}

	// Where the renderer is software the pulses are added on the CPU to the frame the noise program
	// wrote: every frame must hold the bytes it holds when the program adds them.
	TEST_F(SimulatedStream, FramesHoldTheSameBytesWhicheverFormAddsThePulses)
	{
		for (int pixelType : {PixelType::Int16, PixelType::Float})
			for (int phantom : {0, 1})
			{
				SCOPED_TRACE(::testing::Message() << "pixel type " << pixelType << ", phantom " << phantom);
				std::vector<std::vector<double>> frames;
				// Each type and phantom gets two streams, forced to "gl" and then "cpu", with two
				// noisy frames each. frames[0..1] come from GL and frames[2..3] from the CPU.
				for (const char* path : {"gl", "cpu"})
				{
					const Velquari::Testing::ScopedEnvironmentVariable forced(Simulation::kPulsePathVariable, path);
					TestSimulatedStream stream;
					stream.setPhantomType(phantom);
					simpleEchoes(stream, sequenceOf(planeWaves()), pixelType);
					stream.setNoiseAmplitude(3.0);
					for (int frame = 0; frame < 2; ++frame)
					{
						const auto acquisitions = stream.getNextAcquisition();
						ASSERT_EQ(acquisitions.size(), 1u);
						frames.push_back(valuesOf(acquisitions[0].first->mem()));
					}
				}
				ASSERT_EQ(frames.size(), 4u);
				for (int frame = 0; frame < 2; ++frame)
				{
					const std::vector<double>& gl = frames[std::size_t(frame)];
					const std::vector<double>& cpu = frames[std::size_t(frame) + 2];
					ASSERT_EQ(gl.size(), cpu.size());
					std::size_t differing = 0;
					for (std::size_t i = 0; i < gl.size(); ++i)
						differing += std::memcmp(&gl[i], &cpu[i], sizeof(double)) != 0;
					EXPECT_EQ(differing, 0u) << "frame " << frame << " of " << gl.size() << " samples";
				}
				// The noise changes between frames yet matches between the two streams, so frame k
				// of each stream must draw the same noise.
				EXPECT_NE(frames[0], frames[1]) << "the noise changes from frame to frame";
			}
	}

	TEST_F(SimulatedStream, NonDefaultLayoutsPermuteEveryFrameAndAreInEveryComponentList)
	{
		const FrameAcquisition acquisition = planeWaves();
		// A second, diverging-wave acquisition makes the set hold two different frames.
		FrameAcquisition second = Testing::smallAcquisition(EventType::DivergingWave, false, 16, 16);
		const AcquisitionSequence sequence(std::vector<FrameAcquisition>{acquisition, second});
		TestSimulatedStream reference;
		simpleEchoes(reference, sequence, PixelType::Float);
		// A stream with the default layout supplies the unpermuted frames to compare against.
		const auto plain = reference.getNextAcquisition();

		using Axis = ChannelDataLayout::Axis;
		const ChannelDataLayout layout(Axis::FastTime, Axis::SlowTime, Axis::Channels);
		TestSimulatedStream stream;
		simpleEchoes(stream, sequence, PixelType::Float);
		stream.setChannelDataLayout(layout);
		EmissionRecorder recorder(stream);
		stream.doWork();
		ASSERT_EQ(recorder.count(), 1u);
		const auto set = recorder.items()[0]->images();
		ASSERT_EQ(set->size(), 2);
		EXPECT_EQ(set->kind(), 4);  // several 3-D images
		for (int i = 0; i < 2; ++i)
		{
			SCOPED_TRACE(i);
			// Each emitted image must equal the plain frame permuted from the default layout to
			// the new one.
			const auto permuted = permuteChannelData(plain[std::size_t(i)].first->mem(), ChannelDataLayout(), layout);
			EXPECT_EQ(set->get(i)->mem(), *permuted);
			// Each image's component list must carry the layout, the effective FrameAcquisition
			// for its position in the sequence, and the geometry and ultrasound metadata.
			const DataComponentList& components = set->components(i);
			ASSERT_NE(components.findComponent<ChannelDataLayout>(), nullptr);
			EXPECT_TRUE(*components.findComponent<ChannelDataLayout>() == layout);
			ASSERT_NE(components.findComponent<FrameAcquisition>(), nullptr);
			EXPECT_TRUE(*components.findComponent<FrameAcquisition>() == sequence.effectiveFrameAcquisition(i));
			EXPECT_NE(components.findComponent<FrameGeometryMetadata>(), nullptr);
			EXPECT_NE(components.findComponent<UltrasoundMetadata>(), nullptr);
			EXPECT_EQ(set->get(i)->modality(), 4);
		}
	}

	TEST_F(SimulatedStream, RefusedSequencesChangeNothing)
	{
		TestSimulatedStream stream;
		simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Int16);
		const AcquisitionSequence accepted = stream.acquisitionSequence();
		LogCapture log;
		// An empty sequence is refused.
		stream.setAcquisitionSequence(AcquisitionSequence());
		EXPECT_TRUE(log.contains(4, kCategory, "AcquisitionSequence must contain at least one FrameAcquisition"));

		AcquisitionSequence withEmpty(std::vector<FrameAcquisition>{planeWaves(), planeWaves()});
		// Emptying the events of the second acquisition makes the whole sequence refused, with
		// index 1 in the message.
		withEmpty.frameAcquisitions()[1].events().clear();
		stream.setAcquisitionSequence(withEmpty);
		EXPECT_TRUE(log.contains(4, kCategory, "FrameAcquisition 1 has no events"));
		// After both refusals, the accepted sequence remains and still yields one frame.
		EXPECT_TRUE(stream.acquisitionSequence() == accepted);
		EXPECT_EQ(stream.size(), 1);
		EXPECT_EQ(stream.getNextAcquisition().size(), 1u);

		log.clear();
		FrameAcquisition inconsistent = planeWaves();
		// Doubling one event's receive end time makes the events disagree. The sequence is logged
		// at another level than the refusals, but accepted.
		inconsistent.events()[1].receive.endTime *= 2;
		stream.setAcquisitionSequence(sequenceOf(inconsistent));
		EXPECT_TRUE(log.contains(3, kCategory, "FrameAcquisition has inconsistencies among the events"));
		EXPECT_TRUE(stream.acquisitionSequence() == sequenceOf(inconsistent)) << "accepted nevertheless";
	}

	// A sequence that can never give a frame is refused at once: the stream keeps the one it had
	// instead of streaming nothing.
	TEST_F(SimulatedStream, SequencesWithoutSamplesAreRefused)
	{
		FrameAcquisition empty = planeWaves();
		for (PulseEchoEvent& event : empty.events())
			event.receive.endTime = 0.5 / event.receive.samplingFrequency;
		TestSimulatedStream stream;
		simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Int16);
		LogCapture log;
		stream.setAcquisitionSequence(sequenceOf(empty));
		EXPECT_TRUE(log.contains(4, kCategory,
		                         "FrameAcquisition 0 gives no frames: its first event has 16 receiving elements and 0.5 "
		                         "samples (receive sampling frequency times end time)"));
		EXPECT_TRUE(stream.acquisitionSequence() == sequenceOf(planeWaves()));
		EmissionRecorder recorder(stream);
		stream.doWork();
		EXPECT_EQ(recorder.count(), 1u) << "the previous sequence still streams";
	}

	// Frames past the memory budget are refused with the figure, before anything is built.
	TEST_F(SimulatedStream, SequencesPastTheMemoryBudgetAreRefused)
	{
		FrameAcquisition huge = planeWaves();
		for (PulseEchoEvent& event : huge.events())
			event.receive.endTime = 1e6 / event.receive.samplingFrequency;  // a million samples per trace
		TestSimulatedStream stream;
		simpleEchoes(stream, sequenceOf(planeWaves()), PixelType::Int16);
		LogCapture log;
		stream.setAcquisitionSequence(sequenceOf(huge));
		const auto entries = log.entries();
		// Exactly one log entry is expected. Only the message's start and the budget text are
		// pinned, not the figure.
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].level, 4);
		EXPECT_EQ(entries[0].message.rfind("The sequence needs ", 0), 0u) << entries[0].message;
		EXPECT_NE(entries[0].message.find("more than the 1024 MiB budget"), std::string::npos) << entries[0].message;
		EXPECT_TRUE(stream.acquisitionSequence() == sequenceOf(planeWaves()));
		EXPECT_EQ(stream.size(), 1);
	}

	TEST_F(SimulatedStream, AbsurdNumbersOfEchoPulsesAreRefused)
	{
		// 128 events of 128 elements and 66 scatterers: 128 x 128 x 128 x 66 locations.
		const Transducer t = Transducer::createLinear(128, 0.3);
		PulseEchoEvent event = PulseEchoEvent::createPlaneWave(t, Eigen::Vector3d::Zero(), 0.0, 128, 128);
		event.transmit.pulseFrequency = 5e6;
		event.transmit.pulseLength = 1.0;
		event.transmit.speedOfSound = 1.54e6;
		event.receive.samplingFrequency = 20e6;
		// 20e6 × 2e-6 gives the 40 rows checked below.
		event.receive.endTime = 2e-6;
		const FrameAcquisition acquisition(t, std::vector<PulseEchoEvent>(128, event));
		TestSimulatedStream stream;
		stream.setPhantomType(1);
		LogCapture log;
		simpleEchoes(stream, sequenceOf(acquisition), PixelType::Int16);
		const auto frames = stream.getNextAcquisition();
		EXPECT_TRUE(log.contains(4, kCategory,
		                         "FrameAcquisition 0 needs 138412032 echo pulse locations, more than the 134217728 the "
		                         "stream builds: it gets no simple echos"));
		ASSERT_EQ(frames.size(), 1u) << "the frame is built without them";
		EXPECT_EQ(frames[0].first->descriptor().dimensions(), Eigen::Vector3i(128, 40, 128));
	}

	TEST_F(SimulatedStream, InvalidFrequenciesBuildFramesWithoutPulses)
	{
		FrameAcquisition acquisition = planeWaves();
		for (PulseEchoEvent& event : acquisition.events())
			event.transmit.pulseFrequency = 0.0;
		TestSimulatedStream stream;
		LogCapture log;
		simpleEchoes(stream, sequenceOf(acquisition), PixelType::Int16);
		const auto frames = stream.getNextAcquisition();
		EXPECT_TRUE(log.contains(4, kCategory, "Invalid frequency configuration: receiveSamplingFrequency 20000000, pulseFrequency 0"));
		ASSERT_EQ(frames.size(), 1u);
		const MemImage& frame = frames[0].first->mem();
		for (std::size_t i = 0; i < frame.descriptor().pixelCount(); ++i)
			ASSERT_EQ(sampleOf(frame, i), 0.0) << i;
	}

	TEST_F(SimulatedStream, ConfigurationRoundTrip)
	{
		TestSimulatedStream stream;
		stream.setUseSIMUS(false);
		stream.setCacheSIMUSechos(false);
		stream.setPixelType(PixelType::Float);
		stream.setTargetFrameRate(12.5);
		stream.setEchoAmplitude(3.0);
		stream.setTransmitAmplitude(4.0);
		stream.setNoiseAmplitude(0.0);
		stream.setPhantomOrigin(Eigen::Vector3d(1, 2, 3));
		stream.setPhantomType(1);
		// Motion is set here but expected to be zero after restoring.
		stream.setInterEventPhantomMotion(Eigen::Vector3d(5, 0, 0));
		using Axis = ChannelDataLayout::Axis;
		const ChannelDataLayout layout(Axis::SlowTime, Axis::FastTime, Axis::Channels);
		stream.setChannelDataLayout(layout);
		const AcquisitionSequence sequence(std::vector<FrameAcquisition>{planeWaves(), planeWaves()});
		stream.setAcquisitionSequence(sequence);

		Properties p;
		stream.configuration(&p);
		// The saved scalar keys must appear in this order; the sequence and layout are stored as
		// sub-properties.
		EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"useSIMUS", "cacheSIMUSechos", "pixelType", "targetFrameRate",
		                                                   "echoAmplitude", "transmitAmplitude", "noiseAmplitude",
		                                                   "phantomOrigin", "phantomType"}));
		ASSERT_NE(p.subProperties("sequence"), nullptr);
		ASSERT_NE(p.subProperties("channelDataLayout"), nullptr);

		TestSimulatedStream restored;
		restored.configure(&p);
		EXPECT_FALSE(restored.useSIMUS());
		EXPECT_FALSE(restored.cacheSIMUSechos());
		EXPECT_EQ(restored.pixelType(), PixelType::Float);
		EXPECT_EQ(restored.targetFrameRate(), 12.5);
		EXPECT_EQ(restored.echoAmplitude(), 3.0);
		EXPECT_EQ(restored.transmitAmplitude(), 4.0);
		EXPECT_EQ(restored.noiseAmplitude(), 0.0);
		EXPECT_EQ(restored.phantomOrigin(), Eigen::Vector3d(1, 2, 3));
		EXPECT_EQ(restored.phantomType(), 1);
		EXPECT_EQ(restored.interEventPhantomMotion(), Eigen::Vector3d::Zero()) << "motion is not persisted";
		EXPECT_TRUE(restored.channelDataLayout() == layout);
		EXPECT_TRUE(restored.acquisitionSequence() == sequence);
		EXPECT_EQ(restored.size(), 2);
		const auto frames = restored.getNextAcquisition();
		ASSERT_EQ(frames.size(), 2u);
		// Restored frames carry the restored layout in their components.
		EXPECT_TRUE(*frames[0].second.findComponent<ChannelDataLayout>() == layout);

		// A configuration with a sequence that is refused keeps the stored one.
		Properties broken;
		// A sequence with empty lists is refused on configure; the stored sequence stays and still
		// gives two frames.
		Properties* brokenSequence = broken.addSubProperties("sequence");
		brokenSequence->addSubProperties("frameAcquisitions");
		brokenSequence->addSubProperties("eventOrder");
		LogCapture log;
		restored.configure(&broken);
		EXPECT_TRUE(log.contains(4, kCategory, "AcquisitionSequence must contain at least one FrameAcquisition"));
		EXPECT_TRUE(restored.acquisitionSequence() == sequence);
		EXPECT_EQ(restored.getNextAcquisition().size(), 2u);
	}

	TEST_F(SimulatedStream, SimusTimeLimitIsTakenFromTheConfigurationAndChecked)
	{
		TestSimulatedStream stream;
		// The default limit is 180 s. configure reads simusTimeLimit, but configuration does not
		// write it back.
		EXPECT_EQ(stream.simusTimeLimit(), 180.0);
		Properties p;
		p.setParam("simusTimeLimit", 2.5);
		stream.configure(&p);
		EXPECT_EQ(stream.simusTimeLimit(), 2.5);
		Properties saved;
		stream.configuration(&saved);
		double limit = 0;
		EXPECT_FALSE(saved.param("simusTimeLimit", limit)) << "a run-time limit, not saved";

		struct Case
		{
			double seconds;
			const char* message;
		};
		// Zero, negative, NaN and infinite limits are each logged as errors, and the earlier 2.5 s
		// is kept.
		const Case refused[] = {
		    {0.0, "SIMUS time limit 0 is not a number of seconds above 0; keeping 2.5 s"},
		    {-1.0, "SIMUS time limit -1 is not a number of seconds above 0; keeping 2.5 s"},
		    {std::numeric_limits<double>::quiet_NaN(), "SIMUS time limit nan is not a number of seconds above 0; keeping 2.5 s"},
		    {std::numeric_limits<double>::infinity(), "SIMUS time limit inf is not a number of seconds above 0; keeping 2.5 s"},
		};
		for (const Case& c : refused)
		{
			LogCapture log;
			stream.setSimusTimeLimit(c.seconds);
			EXPECT_TRUE(log.contains(Log::Error, kCategory, c.message)) << c.seconds;
			EXPECT_EQ(stream.simusTimeLimit(), 2.5);
		}
	}

	TEST_F(SimulatedStream, SimusFailureFallsBackToSimpleEchoes)
	{
		TestSimulatedStream stream;
		stream.setNoiseAmplitude(0.0);
		LogCapture log;
		// No echoes are set here, so the SIMUS run started by setting the sequence fails. The
		// stream logs the fallback and turns useSIMUS off, and configuration saves that off state.
		stream.setAcquisitionSequence(sequenceOf(planeWaves()));
		EXPECT_TRUE(log.contains(3, kCategory, "SIMUS simulation failed, falling back to simple echos"));
		EXPECT_FALSE(stream.useSIMUS());
		Properties p;
		stream.configuration(&p);
		bool saved = true;
		EXPECT_TRUE(p.param("useSIMUS", saved));
		EXPECT_FALSE(saved);
		EXPECT_EQ(stream.getNextAcquisition().size(), 1u) << "simple echoes instead";
	}

	// SIMUS echoes are brought to the frame height (padded with zeros or cropped) and added scaled
	// by the echo amplitude.
	TEST_F(SimulatedStream, SimusEchoesArePaddedOrCroppedAndScaled)
	{
		const FrameAcquisition acquisition = planeWaves();
		const PulseEchoEvent& first = acquisition.events()[0];
		const int channels = 16;
		// The frame height is fs·endTime rows; the echo images are 7 rows shorter, equal, or 9
		// rows longer.
		const int height = int(first.receive.samplingFrequency * first.receive.endTime);
		const int events = int(acquisition.events().size());
		for (int echoHeight : {height - 7, height, height + 9})
			for (int pixelType : {PixelType::Float, PixelType::Int16})
			{
				SCOPED_TRACE(::testing::Message() << echoHeight << " echo samples for " << height << ", pixel type " << pixelType);
				TestSimulatedStream stream;
				// Values are integers from -5 to 5, so twice each value is exact in float and
				// Int16, and samples compare with ==.
				const auto value = [](int x, int y, int z) { return float((x + 3 * y + 7 * z) % 11) - 5.0f; };
				// setEchoes makes the stream use this image in place of the SIMUS result for the
				// acquisition.
				stream.setEchoes([&](const FrameAcquisition&) {
					auto echoes = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, channels, echoHeight, events));
					for (int z = 0; z < events; ++z)
						for (int y = 0; y < echoHeight; ++y)
							for (int x = 0; x < channels; ++x)
								echoes->at(x, y, z) = value(x, y, z);
					return std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(echoes)));
				});
				stream.setNoiseAmplitude(0.0);
				stream.setTransmitAmplitude(0.0);
				// With transmit and noise off, the frame must hold exactly the echoes times 2.
				stream.setEchoAmplitude(2.0);
				stream.setPixelType(pixelType);
				stream.setAcquisitionSequence(sequenceOf(acquisition));
				ASSERT_TRUE(stream.useSIMUS());
				const auto frames = stream.getNextAcquisition();
				ASSERT_EQ(frames.size(), 1u);
				const MemImage& frame = frames[0].first->mem();
				ASSERT_EQ(frame.descriptor().dimensions(), Eigen::Vector3i(channels, height, events));
				for (int z = 0; z < events; ++z)
					for (int y = 0; y < height; ++y)
						for (int x = 0; x < channels; ++x)
						{
							// Rows past a short echo image stay zero; rows of a long one past the
							// frame height are dropped.
							const double want = y < echoHeight ? 2.0 * value(x, y, z) : 0.0;
							ASSERT_EQ(sampleOf(frame, frame.descriptor().index(x, y, z)), want) << x << ", " << y << ", " << z;
						}
			}
	}

	TEST_F(SimulatedStream, SimusEchoesOfAnotherShapeAreRefused)
	{
		TestSimulatedStream stream;
		stream.setEchoes([](const FrameAcquisition&) {
			// 5 channels where 16 are expected; the row count is free and the 3 events match.
			return std::make_unique<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 5, 100, 3)));
		});
		LogCapture log;
		stream.setAcquisitionSequence(sequenceOf(planeWaves()));
		EXPECT_TRUE(log.contains(3, kCategory,
		                         "SIMUS echoes of FrameAcquisition 0 have 5 x 100 x 3 samples with 1 channels; expected 16 "
		                         "channels x any samples x 3 events with 1 channel"));
		EXPECT_TRUE(log.contains(3, kCategory, "SIMUS simulation failed, falling back to simple echos"));
		EXPECT_FALSE(stream.useSIMUS());
	}

	TEST_F(SimulatedStream, IntegerFramesSaturateInsteadOfWrapping)
	{
		const FrameAcquisition acquisition = planeWaves();
		const int events = int(acquisition.events().size());
		TestSimulatedStream stream;
		stream.setEchoes([&](const FrameAcquisition&) {
			auto echoes = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 16, 10, events));
			// 30000 times the default echo amplitude of 10 gives ±300000, beyond Int16, which must
			// clamp to 32767 and -32768 rather than wrap.
			echoes->at(0, 0, 0) = 30000.0f;
			echoes->at(1, 0, 0) = -30000.0f;
			return std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(echoes)));
		});
		stream.setNoiseAmplitude(0.0);
		stream.setTransmitAmplitude(0.0);
		stream.setAcquisitionSequence(sequenceOf(acquisition));
		const auto frames = stream.getNextAcquisition();
		ASSERT_EQ(frames.size(), 1u);
		const auto& frame = static_cast<const TypedImage<std::int16_t>&>(frames[0].first->mem());
		EXPECT_EQ(frame.at(0, 0, 0), 32767);
		EXPECT_EQ(frame.at(1, 0, 0), -32768);
	}

	TEST_F(SimulatedStream, AFailingFrameIsLoggedOnceAndTheStreamGoesOn)
	{
		const FrameAcquisition acquisition = planeWaves();
		const PulseEchoEvent& first = acquisition.events()[0];
		const int height = int(first.receive.samplingFrequency * first.receive.endTime);
		TestSimulatedStream stream;
		stream.setEchoes([&](const FrameAcquisition&) {
			// The echoes have the right shape, but their download throws, so building fails on
			// every frame.
			return std::make_unique<SharedImage>(std::make_shared<LostRepresentation>(
			    ImageDescriptor(PixelType::Float, 16, height, int(acquisition.events().size()))));
		});
		stream.setAcquisitionSequence(sequenceOf(acquisition));
		EmissionRecorder recorder(stream);
		LogCapture log;
		EXPECT_NO_THROW(stream.doWork());
		EXPECT_NO_THROW(stream.doWork());
		EXPECT_TRUE(log.contains(4, kCategory, "Building the simulated frames failed: device lost"));
		// Two failing calls must produce a single error entry and no emissions.
		EXPECT_EQ(log.count(4), 1) << "a failure that repeats is logged once";
		EXPECT_EQ(recorder.count(), 0u);

		// With simple echoes the lost image is no longer used, and frames come again.
		stream.setUseSIMUS(false);
		stream.doWork();
		EXPECT_EQ(recorder.count(), 1u) << "frames again once the echoes are simple";
	}
}
