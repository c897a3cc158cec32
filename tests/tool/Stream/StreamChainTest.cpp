#include "ChainAcquisition.h"
#include "EnvelopeConfiguration.h"
#include "LoadedPluginTest.h"
#include "tool/ScanConvertedPixels.h"
#include "StreamChain.h"

#include "support/ChannelDataTestStream.h"
#include "support/LogCapture.h"
#include "support/PointScatterers.h"
#include "support/WaitBound.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Stream/ImageStreamData.h>
#include <velquari/Stream/StreamAlgorithmBase.h>
#include <velquari/US/FrameGeometry.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundComponents.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Velquari::Tool::Testing
{
	namespace
	{
		using US::Testing::PointScatterer;
		using US::Testing::TestImageStream;
		using Clock = std::chrono::steady_clock;

		constexpr double kSpeedOfSound = 1540000;                       // mm/s
		constexpr double kPulseFrequency = 5e6;                         // Hz
		constexpr double kWavelength = kSpeedOfSound / kPulseFrequency;  // 0.308 mm
		/// An int16 channel-data peak whose beamformed sums reach about twice the int16 range: one
		/// step fainter (a quarter) brings them within it.
		constexpr double kClippingPeak = 800;

		/// Three plane waves over 0.01 rad from 64 elements 0.3 mm apart, 25 mm deep at 5 MHz.
		US::FrameAcquisition planeWaves(double endDepth = 25, double pulseFrequency = kPulseFrequency)
		{
			US::FrameParameters p;
			p.eventType = US::EventType::PlaneWave;
			p.endDepth = endDepth;
			p.pulseFrequency = pulseFrequency;
			p.pulseLength = 2;
			p.speedOfSound = kSpeedOfSound;
			p.maxTransmitAperture = 64;
			p.maxReceiveAperture = 64;
			p.receiveSamplingFrequency = 20e6;
			p.planeWave = {0.01, 1, 3};
			return US::FrameAcquisition(US::Transducer::createLinear(64, 0.3), p);
		}

		/// `component` as the type the loaded plug-in registered under its id: frames of a live
		/// stream carry the plug-in's own acquisition types.
		std::unique_ptr<DataComponentBase> asPluginComponent(const DataComponentBase& component)
		{
			std::unique_ptr<DataComponentBase> created = DataComponentFactory::get().create(component.id());
			EXPECT_NE(created, nullptr) << component.id();
			Properties p;
			component.configuration(&p);
			created->configure(&p);
			return created;
		}

		/// Float channel data as int16 whose largest magnitude is `peak`, in the same layout:
		/// amplitudes like those of a live stream, which the beamformer's sums keep within int16.
		std::unique_ptr<MemImage> toInt16(const MemImage& samples, double peak)
		{
			const float* in = static_cast<const float*>(samples.data());
			const std::size_t count = samples.descriptor().pixelCount() * std::size_t(samples.descriptor().channels);
			double largest = 0;
			for (std::size_t i = 0; i < count; ++i)
				largest = std::max(largest, double(std::abs(in[i])));
			ImageDescriptor d = samples.descriptor();
			d.pixelType = PixelType::Int16;
			auto out = std::make_unique<TypedImage<std::int16_t>>(d);
			for (std::size_t i = 0; i < count; ++i)
				out->pointer()[i] = std::int16_t(std::lround(in[i] * peak / largest));
			return out;
		}

		/// Channel-data frames of `points` in `layout` (one image each, carrying the acquisition
		/// and layout as the plug-in's components, as a live stream's frames do); frame k's
		/// sample 0 is raised by k so that every frame differs.
		TestImageStream::FrameGenerator channelFrames(const std::vector<PointScatterer>& points, int pixelType,
		                                              const US::ChannelDataLayout& layout,
		                                              const US::FrameAcquisition& acquisition = planeWaves(),
		                                              double int16Peak = 100)
		{
			US::Testing::ChannelDataFormat format;
			format.layout = layout;
			std::shared_ptr<const SharedImageSet> prototype = US::Testing::pointScattererSet(acquisition, points, format);
			std::shared_ptr<const MemImage> samples =
			    pixelType == PixelType::Int16 ? std::shared_ptr<const MemImage>(toInt16(prototype->get(0)->mem(), int16Peak))
			                                  : std::shared_ptr<const MemImage>(prototype->get(0)->mem().clone());
			return [prototype, samples](std::uint64_t frame) {
				std::unique_ptr<MemImage> mem = samples->clone();
				if (mem->descriptor().pixelType == PixelType::Float)
					static_cast<float*>(mem->data())[0] += float(frame);
				else
					static_cast<std::int16_t*>(mem->data())[0] += std::int16_t(frame);
				auto image = std::make_shared<SharedImage>(std::move(mem));
				image->setModality(4);
				for (int c = 0; c < prototype->components().size(); ++c)
					image->components().add(asPluginComponent(*prototype->components().at(c)));
				auto set = std::make_shared<SharedImageSet>();
				set->setKind(prototype->kind());
				set->setModality(prototype->modality());
				set->add(std::move(image));
				return set;
			};
		}

		const FrameGeometry* geometryOf(const SharedImage& image)
		{
			const auto* metadata = image.components().getExact<FrameGeometryMetadata>();
			return metadata ? metadata->frameGeometry() : nullptr;
		}


		/// The bound of a wait for frames: what is waited for ends it, however long a busy machine
		/// takes to make the frames. Past the whole test's time on the wall it goes on while the
		/// chain's workers still ask for processor time (a sanitizer build under load takes minutes
		/// per deep frame); a chain that stopped working ends it, and the test's ceiling ends a wait
		/// on one that spins.
		Velquari::Testing::WaitBound withinTheTest()
		{
			return Velquari::Testing::WaitBound(Velquari::Testing::Deadline::kWholeTest);
		}

		/// One slice of a bounded wait for a frame: short, so that the bound is judged between them.
		std::optional<StreamChain::Frame> nextFrame(StreamChain& chain)
		{
			return chain.waitForFrame(Clock::now() + std::chrono::seconds(1));
		}

		/// Frames out of `chain` up to the one made from input frame `lastDeviceTime`, or those
		/// that came before the chain failed or the wait's bound was over.
		std::vector<StreamChain::Frame> collectUntil(StreamChain& chain, std::uint64_t lastDeviceTime)
		{
			std::vector<StreamChain::Frame> frames;
			Velquari::Testing::WaitBound bound = withinTheTest();
			while ((frames.empty() || frames.back().deviceTime != lastDeviceTime) && !chain.failure() && !bound.over())
				if (std::optional<StreamChain::Frame> frame = nextFrame(chain))
					frames.push_back(std::move(*frame));
			return frames;
		}

		class StreamChainTest : public LoadedPluginTest<>
		{
		protected:
			ChainSettings smallChain() const
			{
				ChainSettings settings;
				settings.beamformedSize = Eigen::Vector2i(128, 1024);
				return settings;
			}
		};

		struct FormatCase
		{
			const char* name;
			int pixelType;
			US::ChannelDataLayout layout;
		};

		class StreamChainFormatTest : public StreamChainTest, public ::testing::WithParamInterface<FormatCase>
		{
		};
	}

	TEST_P(StreamChainFormatTest, PointsAppearWithinAWavelengthOfTheirPlaceInEveryFrame)
	{
		const std::vector<PointScatterer> points = {{Eigen::Vector2d(-4, 8), 1}, {Eigen::Vector2d(3, 17), 1}};
		TestImageStream input(channelFrames(points, GetParam().pixelType, GetParam().layout), 1000);
		const Velquari::Testing::LogCapture log;
		StreamChain chain(input, smallChain());
		constexpr std::uint64_t kFrames = 3;
		for (std::uint64_t k = 0; k < kFrames; ++k)
			input.emitFrame(k);
		const std::vector<StreamChain::Frame> frames = collectUntil(chain, kFrames - 1);
		ASSERT_FALSE(frames.empty()) << chain.executorProblems() << " " << chain.failure().value_or("");
		EXPECT_EQ(frames.back().deviceTime, kFrames - 1);

		// Envelope detection was told that a beamformed row is a round trip of 2 dz / c; it keeps
		// every 4th row, and scan conversion sizes its pixels from the beamformed rows (dz).
		const std::optional<Properties> envelope = chain.envelopeConfiguration();
		ASSERT_TRUE(envelope.has_value());
		const double dz = frames.back().set->get(0)->descriptor().spacing.y();
		double fs = 0, fd = 0;
		ASSERT_TRUE(envelope->param("samplingFrequency", fs) && envelope->param("demodulationFrequency", fd));
		EXPECT_NEAR(fs * 1e6, kSpeedOfSound / (2 * dz), 1e-6 * fs * 1e6);
		EXPECT_DOUBLE_EQ(fd * 1e6, kPulseFrequency);
		// 0 dB at the envelope's peak: no pixel lies above it.
		for (const Velquari::Testing::LogCapture::Entry& e : log.entries())
			EXPECT_EQ(e.message.find("above the reference amplitude"), std::string::npos) << e.message;

		for (const StreamChain::Frame& frame : frames)
		{
			SCOPED_TRACE(::testing::Message() << "frame " << frame.index);
			ASSERT_EQ(frame.set->size(), 1);
			const SharedImage& image = *frame.set->get(0);
			ASSERT_EQ(image.descriptor().pixelType, PixelType::UInt8);
			const FrameGeometry* geometry = geometryOf(image);
			ASSERT_NE(geometry, nullptr);
			for (const PointScatterer& point : points)
			{
				SCOPED_TRACE(::testing::Message() << "point at " << point.position.transpose() << " mm");
				int grey = 0;
				const Eigen::Vector2d found = brightestNear(image, *geometry, point.position, 3.0, grey);
				EXPECT_LT((found - point.position).norm(), kWavelength) << "brightest at " << found.transpose();
				EXPECT_GT(grey, 200);
			}
		}
	}

	INSTANTIATE_TEST_SUITE_P(
	    Formats, StreamChainFormatTest,
	    ::testing::Values(FormatCase{"int16", PixelType::Int16, {}}, FormatCase{"float", PixelType::Float, {}},
	                      FormatCase{"int16SamplesChannelsEvents", PixelType::Int16,
	                                 {US::ChannelDataLayout::Axis::FastTime, US::ChannelDataLayout::Axis::Channels,
	                                  US::ChannelDataLayout::Axis::SlowTime}}),
	    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });
}

namespace Velquari::Tool::Testing
{
	TEST_F(StreamChainTest, FramesComeOutInOrderAndFullQueuesDropTheOldest)
	{
		// Twelve frames at once into queues of one: each executor works on one frame while the
		// newest waits, so the last frame always comes out and the output never goes back.
		TestImageStream input(channelFrames({{Eigen::Vector2d(0, 10), 1}}, PixelType::Float, {}), 1000);
		StreamChain chain(input, smallChain());
		constexpr std::uint64_t kFrames = 12;
		for (std::uint64_t k = 0; k < kFrames; ++k)
			input.emitFrame(k);
		const std::vector<StreamChain::Frame> frames = collectUntil(chain, kFrames - 1);
		ASSERT_FALSE(frames.empty()) << chain.executorProblems();
		EXPECT_EQ(frames.back().deviceTime, kFrames - 1) << "the newest frame was dropped";
		for (std::size_t i = 0; i < frames.size(); ++i)
		{
			EXPECT_EQ(frames[i].index, i);
			if (i > 0)
			{
				EXPECT_GT(frames[i].deviceTime, frames[i - 1].deviceTime) << "frame " << i;
			}
		}
		EXPECT_EQ(chain.framesEmitted(), kFrames);
		EXPECT_EQ(chain.framesOut(), frames.size());
		// The last frame came out: every other one came out too or was dropped.
		EXPECT_EQ(chain.framesDropped(), kFrames - frames.size());
	}

	// Int16 echoes loud enough that their beamformed sums pass +-32767: the frames beamformed clipped
	// do not come out, the next ones are formed fainter, and 0 dB lies on the peak of a frame that
	// is not clipped.
	TEST_F(StreamChainTest, ClippedBeamformedFramesArePassedOverAndTheNextFormedFainter)
	{
		const PointScatterer point{Eigen::Vector2d(0, 10), 1};
		TestImageStream input(channelFrames({point}, PixelType::Int16, {}, planeWaves(), kClippingPeak), 1000);
		const Velquari::Testing::LogCapture log;
		StreamChain chain(input, smallChain());
		std::mutex mutex;
		std::map<std::uint64_t, std::pair<int, bool>> beamformed;  // peak and clipped, by device time
		auto* executor = dynamic_cast<StreamAlgorithm*>(chain.steps().front().executor);
		ASSERT_NE(executor, nullptr);
		auto* beamformedStream = dynamic_cast<ImageStream*>(executor->stream());
		ASSERT_NE(beamformedStream, nullptr);
		const SignalConnectionPtr connection =
		    beamformedStream->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
			    const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
			    if (!frame || !frame->images() || frame->size() == 0)
				    return;
			    const auto& samples = dynamic_cast<const TypedImage<std::int16_t>&>(frame->images()->get(0)->mem());
			    int peak = 0;
			    bool clipped = false;
			    for (std::size_t i = 0; i < samples.descriptor().pixelCount(); ++i)
			    {
				    const int v = samples.pointer()[i];
				    if (v != -32768)
					    peak = std::max(peak, std::abs(v));
				    clipped |= v == 32767 || v == -32767;
			    }
			    std::lock_guard<std::mutex> lock(mutex);
			    beamformed[data->timestampDevice()] = {peak, clipped};
		    });

		// One frame at a time, each given time to pass the chain (a full queue would drop it).
		constexpr std::uint64_t kFrames = 8;
		std::vector<StreamChain::Frame> frames;
		for (std::uint64_t k = 0; k < kFrames; ++k)
		{
			input.emitFrame(k);
			if (std::optional<StreamChain::Frame> frame = chain.waitForFrame(Clock::now() + std::chrono::seconds(2)))
				frames.push_back(std::move(*frame));
		}
		if (frames.empty() || frames.back().deviceTime != kFrames - 1)
		{
			std::vector<StreamChain::Frame> rest = collectUntil(chain, kFrames - 1);
			std::move(rest.begin(), rest.end(), std::back_inserter(frames));
		}
		connection->disconnect();
		ASSERT_FALSE(frames.empty()) << chain.executorProblems() << " " << chain.failure().value_or("");
		EXPECT_EQ(frames.back().deviceTime, kFrames - 1);

		std::lock_guard<std::mutex> lock(mutex);
		ASSERT_TRUE(beamformed.count(0));
		EXPECT_TRUE(beamformed[0].second) << "the first frame does not clip: nothing is tested";
		const std::optional<Properties> envelope = chain.envelopeConfiguration();
		ASSERT_TRUE(envelope.has_value());
		double reference = 0;
		ASSERT_TRUE(envelope->param("referenceAmplitude", reference));
		for (const StreamChain::Frame& frame : frames)
		{
			SCOPED_TRACE(::testing::Message() << "frame " << frame.deviceTime);
			ASSERT_TRUE(beamformed.count(frame.deviceTime));
			const auto [peak, clipped] = beamformed[frame.deviceTime];
			EXPECT_FALSE(clipped);
			EXPECT_GT(peak, 1000);
			// The envelope's peak: at or above the samples, which sample the carrier, within 3 dB
			// of them at four or more rows a carrier cycle; a clipped frame's would lie at the bound.
			EXPECT_GE(reference, 0.95 * peak);
			EXPECT_LE(reference, 1.5 * peak);
			int grey = 0;
			const SharedImage& image = *frame.set->get(0);
			const Eigen::Vector2d found = brightestNear(image, *geometryOf(image), point.position, 3.0, grey);
			EXPECT_LT((found - point.position).norm(), kWavelength) << "brightest at " << found.transpose();
		}
		// Every clipped frame was passed over.
		EXPECT_GE(chain.framesDropped(), 1u);
		// The chain chose 0 dB itself: no frame, passed over or not, tells the user to change it.
		for (const Velquari::Testing::LogCapture::Entry& e : log.entries())
			EXPECT_EQ(e.message.find("above the reference amplitude"), std::string::npos) << e.message;
	}

	namespace
	{
		/// The beamformer's "outputValueScaling" as its executor reports it.
		double outputScaling(const Algorithm& beamforming)
		{
			Properties current;
			beamforming.configuration(&current);
			double scale = std::nan("");
			if (const Properties* inner = current.subProperties("algorithmConfig"))
				inner->param("outputValueScaling", scale);
			return scale;
		}

		/// Emits frames one at a time from device time `next` on, each given time to pass the chain,
		/// until one made from a frame emitted at `from` or later comes out (nothing if the chain
		/// failed).
		std::optional<StreamChain::Frame> emitUntilOut(TestImageStream& input, StreamChain& chain, std::uint64_t& next,
		                                               std::uint64_t from)
		{
			Velquari::Testing::WaitBound bound = withinTheTest();
			while (!chain.failure() && !bound.over())
			{
				input.emitFrame(next++);
				while (std::optional<StreamChain::Frame> frame = chain.waitForFrame(Clock::now() + std::chrono::seconds(2)))
					if (frame->deviceTime >= from)
						return frame;
			}
			return std::nullopt;
		}
	}

	// The user raises the beamformer's output scaling in its panel once the chain has lowered it:
	// the next clipped frame lowers the user's value, which the chain reads from the beamformer, and
	// the frames out are again within the range.
	TEST_F(StreamChainTest, AClippedFrameLowersTheScalingTheUserSetNotACopyOfTheChains)
	{
		const PointScatterer point{Eigen::Vector2d(0, 10), 1};
		TestImageStream input(channelFrames({point}, PixelType::Int16, {}, planeWaves(), kClippingPeak), 1000);
		const Velquari::Testing::LogCapture log;
		StreamChain chain(input, smallChain());
		Algorithm& beamforming = *chain.steps().front().executor;
		std::uint64_t next = 0;
		ASSERT_TRUE(emitUntilOut(input, chain, next, 0)) << chain.executorProblems();
		EXPECT_LT(outputScaling(beamforming), 1) << "the first frames clip: nothing is tested";

		constexpr double kUsersScaling = 3;
		Properties config;
		config.setParam("algorithmName", std::string("Beamforming"));
		config.addSubProperties("algorithmConfig")->setParam("outputValueScaling", kUsersScaling);
		beamforming.configure(&config);
		ASSERT_EQ(outputScaling(beamforming), kUsersScaling);
		const std::uint64_t changed = next;
		ASSERT_TRUE(emitUntilOut(input, chain, next, changed)) << chain.executorProblems();

		// Lowered from 3 by whole steps of a quarter; from a copy of the chain's own, it would be a
		// power of a quarter.
		const double steps = std::log(kUsersScaling / outputScaling(beamforming)) / std::log(4.0);
		EXPECT_GE(steps, 1 - 1e-9) << "a frame at 3 clips";
		EXPECT_NEAR(steps, std::round(steps), 1e-9) << outputScaling(beamforming);
		// The clipped frames, passed over, still went through envelope detection: with the chain's
		// own 0 dB none of them tells the user to change it.
		for (const Velquari::Testing::LogCapture::Entry& e : log.entries())
			EXPECT_EQ(e.message.find("above the reference amplitude"), std::string::npos) << e.message;
	}

	namespace
	{
		/// Float channel data of one point at (0, 10) mm: every frame the same echoes, times
		/// `amplitude(k)` for frame k (as a live stream's frames differ in their noise).
		TestImageStream::FrameGenerator scaledFrames(std::function<double(std::uint64_t)> amplitude)
		{
			const TestImageStream::FrameGenerator frames =
			    channelFrames({{Eigen::Vector2d(0, 10), 1}}, PixelType::Float, {});
			return [frames, amplitude](std::uint64_t k) {
				std::shared_ptr<SharedImageSet> set = frames(0);
				MemImage& mem = set->get(0)->mem();
				auto* samples = static_cast<float*>(mem.data());
				const std::size_t count = mem.descriptor().pixelCount() * std::size_t(mem.descriptor().channels);
				for (std::size_t i = 0; i < count; ++i)
					samples[i] = float(samples[i] * amplitude(k));
				return set;
			};
		}

		/// Emits frame `k` and waits for it to come out of `chain`.
		std::optional<StreamChain::Frame> passFrame(TestImageStream& input, StreamChain& chain, std::uint64_t k)
		{
			input.emitFrame(k);
			std::vector<StreamChain::Frame> frames = collectUntil(chain, k);
			if (frames.empty() || frames.back().deviceTime != k)
				return std::nullopt;
			return std::move(frames.back());
		}

		/// The grey level of the brightest scan-converted pixel within 3 mm of the point.
		int greyAtThePoint(const StreamChain::Frame& frame)
		{
			const SharedImage& image = *frame.set->get(0);
			int grey = -1;
			brightestNear(image, *geometryOf(image), Eigen::Vector2d(0, 10), 3.0, grey);
			return grey;
		}

		double chainReference(const StreamChain& chain)
		{
			double reference = 0;
			const std::optional<Properties> envelope = chain.envelopeConfiguration();
			EXPECT_TRUE(envelope && envelope->param("referenceAmplitude", reference));
			return reference;
		}

		bool warnedAboveReference(const Velquari::Testing::LogCapture& log)
		{
			for (const Velquari::Testing::LogCapture::Entry& e : log.entries())
				if (e.message.find("above the reference amplitude") != std::string::npos)
					return true;
			return false;
		}
	}

	// Frames louder than the first, from which the chain chose 0 dB: the chain raises its own 0 dB to
	// the louder frame's envelope peak, which shows at the brightest grey level, keeps it for the
	// frames after it, and tells nobody to set "referenceAmplitude", which the user did not choose.
	TEST_F(StreamChainTest, AFrameLouderThanTheReferenceRaisesTheChainsOwnReferenceWithoutAWarning)
	{
		constexpr double kLouder = 1.5;
		TestImageStream input(scaledFrames([](std::uint64_t k) { return k == 1 ? kLouder : 1.0; }), 1000);
		const Velquari::Testing::LogCapture log;
		StreamChain chain(input, smallChain());
		const std::optional<StreamChain::Frame> first = passFrame(input, chain, 0);
		ASSERT_TRUE(first) << chain.executorProblems() << " " << chain.failure().value_or("");
		const double firstReference = chainReference(chain);
		const std::optional<StreamChain::Frame> louder = passFrame(input, chain, 1);
		const std::optional<StreamChain::Frame> after = passFrame(input, chain, 2);
		ASSERT_TRUE(louder && after) << chain.executorProblems() << " " << chain.failure().value_or("");

		EXPECT_FALSE(warnedAboveReference(log));
		// Beamforming and envelope detection are linear: the louder frame's peak lies kLouder above
		// the first's (the reference is rounded up to a float).
		EXPECT_NEAR(chainReference(chain) / firstReference, kLouder, 1e-4);
		// Each at its own 0 dB: the same grey levels (scan conversion interpolates between the
		// envelope's rows, so the brightest pixel near the point lies a little below 255), where a
		// clipped peak would show brighter.
		EXPECT_GT(greyAtThePoint(*first), 240);
		EXPECT_NEAR(greyAtThePoint(*louder), greyAtThePoint(*first), 1);
		// The frame after it, as faint as the first, lies 20 log10(1.5) dB below 0 dB, on a grey
		// scale of 255 levels over 50 dB; the same level as the louder one if 0 dB had stayed.
		const double levelsBelow = 20 * std::log10(kLouder) * 255 / smallChain().dynamicRange;
		EXPECT_NEAR(greyAtThePoint(*louder) - greyAtThePoint(*after), levelsBelow, 1.5);
	}

	// A 0 dB the user set in envelope detection's panel stays theirs: a louder frame is shown clipped
	// and the warning tells them what to set it to, as it does for any configuration they gave.
	TEST_F(StreamChainTest, AReferenceTheUserSetIsNotRaisedAndWarns)
	{
		TestImageStream input(scaledFrames([](std::uint64_t k) { return k == 0 ? 1.0 : 1.5; }), 1000);
		const Velquari::Testing::LogCapture log;
		StreamChain chain(input, smallChain());
		ASSERT_TRUE(passFrame(input, chain, 0)) << chain.executorProblems() << " " << chain.failure().value_or("");
		Algorithm& envelope = *chain.steps()[1].executor;
		// Above the chain's own, below the louder frame's peak.
		const double kUsersReference = 1.25 * chainReference(chain);
		Properties config;
		config.setParam("algorithmName", std::string("Envelope Detection"));
		config.addSubProperties("algorithmConfig")->setParam("referenceAmplitude", kUsersReference);
		envelope.configure(&config);
		ASSERT_TRUE(passFrame(input, chain, 1)) << chain.executorProblems() << " " << chain.failure().value_or("");

		Properties current;
		envelope.configuration(&current);
		double reference = 0;
		ASSERT_TRUE(current.subProperties("algorithmConfig") &&
		            current.subProperties("algorithmConfig")->param("referenceAmplitude", reference));
		EXPECT_EQ(reference, kUsersReference);
		EXPECT_TRUE(warnedAboveReference(log));
	}

	TEST_F(StreamChainTest, RecordedChannelFramesReadBackEqualToWhatWasEmitted)
	{
		const auto generator = channelFrames({{Eigen::Vector2d(0, 10), 1}}, PixelType::Int16,
		                                     {US::ChannelDataLayout::Axis::FastTime, US::ChannelDataLayout::Axis::Channels,
		                                      US::ChannelDataLayout::Axis::SlowTime});
		const std::string path = (std::filesystem::temp_directory_path() /
		                          ("velquari-stream-chain-" + std::to_string(::getpid()) + ".qxf"))
		                             .string();
		std::string error;
		ImageFileRecorder recorder;
		ASSERT_TRUE(recorder.open(path, 1, &error)) << error;
		TestImageStream input(generator, 1000);
		StreamChain chain(input, smallChain());
		input.emitFrame(0);  // before the recording: not kept
		chain.record(recorder);
		constexpr std::uint64_t kFrames = 3;
		for (std::uint64_t k = 1; k <= kFrames; ++k)
			input.emitFrame(k);
		collectUntil(chain, kFrames);
		chain.stopRecording();
		input.emitFrame(kFrames + 1);  // after the recording: not kept
		EXPECT_EQ(chain.recordingFailure(), std::nullopt);
		ASSERT_TRUE(recorder.finish(chain.recordedFields(), &error)) << error;

		const std::unique_ptr<SharedImageSet> read = readImageSet(path, &error);
		std::filesystem::remove(path);
		ASSERT_NE(read, nullptr) << error;
		ASSERT_EQ(read->size(), int(kFrames));
		EXPECT_EQ(read->modality(), 4);
		for (int i = 0; i < read->size(); ++i)
		{
			SCOPED_TRACE(::testing::Message() << "recorded frame " << i);
			const std::shared_ptr<SharedImageSet> emitted = generator(std::uint64_t(i) + 1);
			const MemImage& expected = emitted->get(0)->mem();
			const MemImage& actual = read->get(i)->mem();
			ASSERT_EQ(actual.descriptor().dimensions(), expected.descriptor().dimensions());
			ASSERT_EQ(actual.descriptor().pixelType, PixelType::Int16);
			EXPECT_EQ(std::memcmp(actual.data(), expected.data(),
			                      expected.descriptor().pixelCount() * sizeof(std::int16_t)),
			          0);
			EXPECT_DOUBLE_EQ(read->timestamp(i), double(i + 1) / 1000.0);
			for (const char* id : {"FrameAcquisition", "ChannelDataLayout"})
			{
				const DataComponentBase* want = emitted->get(0)->components().byId(id);
				const DataComponentBase* got = read->get(i)->components().byId(id);
				ASSERT_NE(got, nullptr) << id;
				Properties a, b;
				want->configuration(&a);
				got->configuration(&b);
				EXPECT_EQ(b.toXml(), a.toXml()) << id;
			}
		}
	}

	TEST_F(StreamChainTest, RowsTooCoarseForTheEnvelopeStopTheChainWithTheReason)
	{
		TestImageStream input(channelFrames({{Eigen::Vector2d(0, 10), 1}}, PixelType::Float, {}), 1000);
		ChainSettings settings = smallChain();
		settings.beamformedSize = Eigen::Vector2i(64, 64);
		StreamChain chain(input, settings);
		input.emitFrame(0);
		EXPECT_TRUE(collectUntil(chain, 0).empty());
		const std::optional<std::string> failure = chain.failure();
		ASSERT_TRUE(failure.has_value());
		EXPECT_NE(failure->find("envelope detection cannot be configured: rows 0.39"), std::string::npos) << *failure;
		EXPECT_NE(failure->find("too coarse for a 5 MHz pulse (a quarter wavelength is 0.0770 mm)"), std::string::npos)
		    << *failure;
	}

	// A step's refusal of a frame, told by whoever watches the log, ends a wait for frames at once
	// and is the chain's failure from then on; the first reason told is kept.
	TEST_F(StreamChainTest, AStepsRefusalEndsTheWaitForFramesWithItsReason)
	{
		TestImageStream input(channelFrames({{Eigen::Vector2d(0, 10), 1}}, PixelType::Float, {}), 1000);
		StreamChain chain(input, smallChain());
		std::optional<StreamChain::Frame> waited;
		// Waits past the test's deadline, unless the refusal ends the wait.
		std::thread waiter([&] { waited = chain.waitForFrame(Clock::now() + std::chrono::hours(1)); });
		chain.stepRefused("BeamformingAlgorithm: not enough memory");
		chain.stepRefused("EnvelopeDetectionAlgorithm: not enough memory either");
		waiter.join();
		EXPECT_FALSE(waited.has_value());
		EXPECT_EQ(chain.failure(), "a step refused a frame: BeamformingAlgorithm: not enough memory");
		input.emitFrame(0);
		EXPECT_FALSE(chain.waitForFrame(Clock::now() + std::chrono::hours(1)).has_value());
	}

	/// The user changes the acquisition while frames flow: 25 mm at 5 MHz, then 150 mm at 3 MHz,
	/// which 1024 rows cannot resolve (a quarter wavelength is 0.128 mm, 150 mm / 1023 rows is
	/// 0.147 mm). The beamformer's rows and envelope detection's frequencies follow, and the point
	/// shows at its true depth.
	TEST_F(StreamChainTest, RowsAndEnvelopeFrequenciesFollowAChangedAcquisition)
	{
		constexpr double kDeepFrequency = 3e6, kDeepDepth = 150;
		const std::vector<PointScatterer> shallowPoint = {{Eigen::Vector2d(0, 10), 1}};
		const std::vector<PointScatterer> deepPoint = {{Eigen::Vector2d(2, 120), 1}};
		const auto shallow = channelFrames(shallowPoint, PixelType::Float, {});
		const auto deep = channelFrames(deepPoint, PixelType::Float, {}, planeWaves(kDeepDepth, kDeepFrequency));
		TestImageStream input([&](std::uint64_t k) { return k < 1 ? shallow(k) : deep(k); }, 1000);
		ChainSettings settings;
		settings.beamformedSize.x() = 128;
		StreamChain chain(input, settings);

		input.emitFrame(0);
		ASSERT_FALSE(collectUntil(chain, 0).empty()) << chain.failure().value_or("") << chain.executorProblems();
		double fd = 0;
		ASSERT_TRUE(chain.envelopeConfiguration()->param("demodulationFrequency", fd));
		EXPECT_DOUBLE_EQ(fd * 1e6, kPulseFrequency);

		input.emitFrame(1);
		const std::vector<StreamChain::Frame> frames = collectUntil(chain, 1);
		ASSERT_FALSE(frames.empty()) << chain.failure().value_or("") << chain.executorProblems();
		ASSERT_EQ(frames.back().deviceTime, 1u);
		EXPECT_FALSE(chain.failure().has_value()) << *chain.failure();

		// Rows an eighth of the new wavelength apart (or finer) over the whole depth.
		const int rows = chain.beamformedRows();
		const double wavelength = kSpeedOfSound / kDeepFrequency;
		const double dz = kDeepDepth / (rows - 1);
		EXPECT_LE(dz, wavelength / 8);
		EXPECT_GT(kDeepDepth / (rows - 2), wavelength / 8) << "more rows than needed: " << rows;
		const std::optional<Properties> envelope = chain.envelopeConfiguration();
		double fs = 0;
		ASSERT_TRUE(envelope->param("samplingFrequency", fs) && envelope->param("demodulationFrequency", fd));
		EXPECT_DOUBLE_EQ(fd * 1e6, kDeepFrequency);
		EXPECT_NEAR(fs * 1e6, kSpeedOfSound / (2 * dz), 1e-6 * fs * 1e6);

		const SharedImage& image = *frames.back().set->get(0);
		const FrameGeometry* geometry = geometryOf(image);
		ASSERT_NE(geometry, nullptr);
		EXPECT_DOUBLE_EQ(geometry->depth(), kDeepDepth);
		int grey = 0;
		const Eigen::Vector2d found = brightestNear(image, *geometry, deepPoint[0].position, 3.0, grey);
		EXPECT_LT((found - deepPoint[0].position).norm(), wavelength) << "brightest at " << found.transpose();
		EXPECT_GT(grey, 200);
	}

	/// An acquisition saved as its events (here fired in reverse order) names its pulse only in
	/// them: the chain reads it there.
	TEST_F(StreamChainTest, AnAcquisitionOfExplicitEventsIsImagedAtItsPlace)
	{
		US::FrameAcquisition reversed = planeWaves();
		std::reverse(reversed.events().begin(), reversed.events().end());
		Properties persisted;
		reversed.configuration(&persisted);
		double saved = 0;
		ASSERT_FALSE(persisted.param("pulseFrequency", saved)) << "saved as its parameters";

		const std::vector<PointScatterer> points = {{Eigen::Vector2d(-3, 12), 1}};
		TestImageStream input(channelFrames(points, PixelType::Float, {}, reversed), 1000);
		StreamChain chain(input, smallChain());
		input.emitFrame(0);
		const std::vector<StreamChain::Frame> frames = collectUntil(chain, 0);
		ASSERT_FALSE(frames.empty()) << chain.failure().value_or("") << chain.executorProblems();
		double fd = 0;
		ASSERT_TRUE(chain.envelopeConfiguration()->param("demodulationFrequency", fd));
		EXPECT_DOUBLE_EQ(fd * 1e6, kPulseFrequency);
		const SharedImage& image = *frames.back().set->get(0);
		const FrameGeometry* geometry = geometryOf(image);
		ASSERT_NE(geometry, nullptr);
		int grey = 0;
		const Eigen::Vector2d found = brightestNear(image, *geometry, points[0].position, 3.0, grey);
		EXPECT_LT((found - points[0].position).norm(), kWavelength) << "brightest at " << found.transpose();
	}

	TEST(ChainAcquisition, PulseFromParametersOrElseTheFirstEventThatNamesIt)
	{
		struct Case
		{
			const char* name;
			const char* xml;
			double speedOfSound, pulseFrequency;  // 0: none
		};
		const Case cases[] = {
		    {"parameters", R"(<properties name="a"><param name="speedOfSound">1500000</param>
		         <param name="pulseFrequency">7500000</param></properties>)",
		     1500000, 7.5e6},
		    {"events", R"(<properties name="a">
		         <property name="events"><property name="transmit"><param name="speedOfSound">0</param>
		           <param name="pulseFrequency">0</param></property></property>
		         <property name="events"><property name="transmit"><param name="speedOfSound">1540000</param>
		           <param name="pulseFrequency">3000000</param></property></property></properties>)",
		     1540000, 3e6},
		    {"zero parameters fall back to events", R"(<properties name="a"><param name="speedOfSound">0</param>
		         <param name="pulseFrequency">5000000</param>
		         <property name="events"><property name="transmit"><param name="speedOfSound">1540000</param>
		           <param name="pulseFrequency">2000000</param></property></property></properties>)",
		     1540000, 2e6},
		    {"events without a pulse", R"(<properties name="a"><property name="events">
		         <property name="receive"/></property></properties>)",
		     0, 0},
		    {"nothing", R"(<properties name="a"/>)", 0, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const std::unique_ptr<Properties> p = Properties::fromXml(c.xml);
			ASSERT_NE(p, nullptr);
			const std::optional<ChainAcquisition> pulse = persistedPulse(*p);
			ASSERT_EQ(pulse.has_value(), c.speedOfSound > 0);
			if (pulse)
			{
				EXPECT_EQ(pulse->speedOfSound, c.speedOfSound);
				EXPECT_EQ(pulse->pulseFrequency, c.pulseFrequency);
			}
		}
	}

	/// As envelope-config reads a beamformed file: the pulse of an acquisition saved as its events.
	TEST_F(StreamChainTest, EnvelopeSettingsTakeThePulseOfAnAcquisitionSavedAsItsEvents)
	{
		ImageDescriptor d(PixelType::Float, 4, 8);
		d.spacing = Eigen::Vector3d(1, 0.02, 1);
		auto mem = std::make_unique<TypedImage<float>>(d);
		for (std::size_t i = 0; i < d.pixelCount(); ++i)
			mem->pointer()[i] = float(i % 5) - 2;
		SharedImage image(std::move(mem));

		US::FrameAcquisition reversed = planeWaves(25, 3e6);
		std::reverse(reversed.events().begin(), reversed.events().end());
		DataComponentList components;
		components.add(std::make_unique<US::FrameAcquisition>(reversed));
		const EnvelopeSettings settings = envelopeSettings(image, components, "beamformed.qxf");
		EXPECT_EQ(settings.frequencies.demodulationFrequency, 3e6);
		EXPECT_NEAR(settings.frequencies.samplingFrequency, kSpeedOfSound / (2 * 0.02), 1e-6);
		EXPECT_GT(settings.referenceAmplitude, 0);

		DataComponentList none;
		try
		{
			envelopeSettings(image, none, "beamformed.qxf");
			ADD_FAILURE() << "accepted";
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_STREQ(e.what(),
			             "beamformed.qxf carries no frame acquisition with a speed of sound and a pulse frequency");
		}
	}

	// 0 dB is measured with envelope detection itself: without a plug-in that offers it, nothing
	// is guessed.
	TEST(EnvelopeSettings, WithoutEnvelopeDetectionLoadedNothingIsGuessed)
	{
		ImageDescriptor d(PixelType::Float, 4, 8);
		d.spacing = Eigen::Vector3d(1, 0.02, 1);
		auto mem = std::make_unique<TypedImage<float>>(d);
		for (std::size_t i = 0; i < d.pixelCount(); ++i)
			mem->pointer()[i] = float(i % 5) - 2;
		SharedImage image(std::move(mem));
		DataComponentList components;
		components.add(std::make_unique<US::FrameAcquisition>(planeWaves(25, 3e6)));
		try
		{
			envelopeSettings(image, components, "beamformed.qxf");
			ADD_FAILURE() << "accepted";
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_STREQ(e.what(), "beamformed.qxf cannot be measured: no plug-in loaded offers \"Envelope Detection\"");
		}
	}

	TEST(ChainAcquisition, RowsAreAnEighthWavelengthApartOrFinerAndAtLeastTheMinimum)
	{
		struct Case
		{
			double depth, pulseFrequency;
		};
		for (const Case c : {Case{40, 5e6}, Case{80, 5e6}, Case{60, 7.5e6}, Case{150, 3e6}, Case{20, 3e6}})
		{
			SCOPED_TRACE(::testing::Message() << c.depth << " mm at " << c.pulseFrequency / 1e6 << " MHz");
			const int rows = beamformedRows({kSpeedOfSound, c.pulseFrequency, c.depth});
			const double eighth = kSpeedOfSound / c.pulseFrequency / 8;
			EXPECT_GE(rows, 1024);
			EXPECT_LE(c.depth / (rows - 1), eighth);
			if (rows > 1024)
			{
				EXPECT_GT(c.depth / (rows - 2), eighth) << rows;
			}
		}
		EXPECT_EQ(beamformedRows({kSpeedOfSound, kPulseFrequency, std::nan("")}), 1024);
	}

	struct FrequencyCase
	{
		const char* name;
		double rowSpacing, speedOfSound, pulseFrequency;
		const char* refusal;  // null: accepted
	};

	class EnvelopeFrequenciesTest : public ::testing::TestWithParam<FrequencyCase>
	{
	};

	TEST_P(EnvelopeFrequenciesTest, SamplingFrequencyIsTheRowRateOfARoundTrip)
	{
		const FrequencyCase& c = GetParam();
		if (c.refusal)
		{
			try
			{
				envelopeFrequencies(c.rowSpacing, c.speedOfSound, c.pulseFrequency);
				ADD_FAILURE() << "accepted";
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_STREQ(e.what(), c.refusal);
			}
			return;
		}
		const EnvelopeFrequencies f = envelopeFrequencies(c.rowSpacing, c.speedOfSound, c.pulseFrequency);
		// One row is a round trip of 2 dz / c seconds.
		const double rowTime = 2 * c.rowSpacing / c.speedOfSound;
		EXPECT_NEAR(f.samplingFrequency, 1 / rowTime, 1e-9 / rowTime);
		EXPECT_EQ(f.demodulationFrequency, c.pulseFrequency);
		EXPECT_NEAR(f.demodulationFrequency / f.samplingFrequency, c.pulseFrequency * rowTime, 1e-12);
		EXPECT_NEAR(f.wavelength, c.speedOfSound / c.pulseFrequency, 1e-12);
	}

	INSTANTIATE_TEST_SUITE_P(
	    Table, EnvelopeFrequenciesTest,
	    ::testing::Values(
	        FrequencyCase{"example2048Rows", 40.0 / 2047, 1540000, 5e6, nullptr},
	        FrequencyCase{"quarterWavelength", 0.077, 1540000, 5e6, nullptr},
	        FrequencyCase{"beyondAQuarter", 0.0771, 1540000, 5e6,
	                      "rows 0.0771 mm apart are too coarse for a 5 MHz pulse (a quarter wavelength is 0.0770 mm); "
	                      "beamform with more rows"},
	        FrequencyCase{"zeroSpacing", 0, 1540000, 5e6,
	                      "row spacing 0 mm, speed of sound 1540000 mm/s and pulse frequency 5000000 Hz must be "
	                      "positive and finite"},
	        FrequencyCase{"nanSpeed", 0.01, std::nan(""), 5e6,
	                      "row spacing 0.01 mm, speed of sound nan mm/s and pulse frequency 5000000 Hz must be "
	                      "positive and finite"},
	        FrequencyCase{"negativeFrequency", 0.01, 1540000, -5e6,
	                      "row spacing 0.01 mm, speed of sound 1540000 mm/s and pulse frequency -5000000 Hz must be "
	                      "positive and finite"}),
	    [](const ::testing::TestParamInfo<FrequencyCase>& info) { return std::string(info.param.name); });
}
