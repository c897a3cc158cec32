/*
 * Stresses a simulated channel-data stream by changing its settings from the test thread, from a
 * second thread and from a receiver of its frames while its worker builds and emits them. Each
 * emitted image set is checked frame by frame against the acquisition and layout components it
 * carries, and mismatches are counted atomically. The main loop ends after 30 new emissions or
 * 100000 rounds. The second thread is then joined before the stream is stopped and closed.
 */
#include "SimulatedStreamTestSupport.h"
#include "support/PluginShadersGlTest.h"

#include "model/ChannelData.h"
#include "support/Deadline.h"

#include <velquari/Core/Properties.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Velquari::US
{
	using Testing::EmissionRecorder;
	using Testing::sequenceOf;

	namespace
	{
		/// Whether a frame's extents are those its own acquisition and layout give.
		bool frameMatchesItsComponents(const SharedImage& frame, const DataComponentList& components)
		{
			const auto* acquisition = components.findComponent<FrameAcquisition>();
			const auto* layout = components.findComponent<ChannelDataLayout>();
			// A frame without an acquisition, without a layout or with no events counts as a
			// mismatch.
			if (!acquisition || !layout || acquisition->events().empty())
				return false;
			const PulseEchoEvent& first = acquisition->events()[0];
			// The extents are indexed by the int value of each axis's semantics, so their order
			// follows ChannelDataLayout::Axis. The sample count truncates fs × endTime.
			const int extents[3] = {first.receive.apertureLast - first.receive.apertureFirst + 1,
			                        int(first.receive.samplingFrequency * first.receive.endTime),
			                        int(acquisition->events().size())};
			const Eigen::Vector3i d = frame.descriptor().dimensions();
			for (int axis = 0; axis < 3; ++axis)
				if (d[axis] != extents[int(layout->axisSemantics(axis))])
					return false;
			return true;
		}
	}

	// Settings change from two threads while the stream's worker builds and emits frames, and a
	// receiver of the frames changes settings too: every frame matches its own components.
	class SimulatedStreamThreads : public Testing::PluginShadersGlTest
	{
	protected:
		bool withContext() const override { return false; }
	};

	TEST_F(SimulatedStreamThreads, SettersWhileTheWorkerEmits)
	{
		Velquari::Testing::Deadline deadline;
		const AcquisitionSequence small = sequenceOf(Testing::smallAcquisition(EventType::PlaneWave, false, 8, 16));
		const AcquisitionSequence other(std::vector<FrameAcquisition>{
		    Testing::smallAcquisition(EventType::Focused, false, 8, 12), Testing::smallAcquisition(EventType::DivergingWave, false)});
		using Axis = ChannelDataLayout::Axis;
		const ChannelDataLayout swapped(Axis::FastTime, Axis::Channels, Axis::SlowTime);

		SimulatedChannelDataStream stream;
		stream.setUseSIMUS(false);
		stream.setTargetFrameRate(500.0);
		stream.setAcquisitionSequence(small);
		EmissionRecorder recorder(stream);
		std::atomic<int> inconsistent{0};
		// Calling a setter from inside the receiver makes the stream take a settings change on the
		// thread that is emitting.
		auto check = stream.dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
			const auto set = std::dynamic_pointer_cast<const ImageStreamData>(data)->images();
			for (int i = 0; i < set->size(); ++i)
				if (!frameMatchesItsComponents(*set->get(i), set->components(i)))
					++inconsistent;
			stream.setEchoAmplitude(5.0 + double(set->size()));
		});
		ASSERT_TRUE(stream.open());
		ASSERT_TRUE(stream.start());

		std::atomic<bool> done{false};
		std::thread other_thread([&] {
			for (int k = 0; !done.load(); ++k)
			{
				stream.setPhantomOrigin(Eigen::Vector3d(0.1 * (k % 10), 10.0, 0.0));
				stream.setNoiseAmplitude(k % 2 ? 0.5 : 0.0);
				stream.setPixelType(k % 3 ? PixelType::Int16 : PixelType::Float);
				(void)stream.targetFrameRate();
				(void)stream.acquisitionSequence();
			}
		});
		const std::size_t start = recorder.count();
		for (int k = 0; recorder.count() < start + 30 && k < 100000; ++k)
		{
			// Odd rounds switch to the two-acquisition sequence; the swapped layout is set only
			// when k is a multiple of 3.
			stream.setAcquisitionSequence(k % 2 ? other : small);
			stream.setChannelDataLayout(k % 3 ? ChannelDataLayout() : swapped);
			stream.setTransmitAmplitude(10.0 + k % 5);
			Properties p;
			// Round-trips the whole configuration through Properties, so it races the setters of
			// the other thread.
			stream.configuration(&p);
			stream.configure(&p);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		done.store(true);
		other_thread.join();
		EXPECT_TRUE(stream.stop());
		// The check captures `stream` and `inconsistent` by reference, so it is disconnected
		// before they are read and go out of scope.
		check->disconnect();
		EXPECT_GE(recorder.count(), start + 30);
		EXPECT_EQ(inconsistent.load(), 0);
		EXPECT_TRUE(stream.close());
	}
}
