#pragma once

#include "support/PointScatterers.h"

#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/ImageStreamData.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace Velquari::US::Testing
{
	/// An image stream for tests: frame k is `generator(k)`, emitted by the stream's worker at
	/// `frameRateHz` (or on the test's thread by `emitFrame`), with device time stamp k and the
	/// arrival time of the steady clock. With `setUploadToGl` the worker has a GL context and each
	/// frame's images get texture copies.
	class TestImageStream : public ImageStream
	{
	public:
		using FrameGenerator = std::function<std::shared_ptr<SharedImageSet>(std::uint64_t frame)>;
		/// Called around each emission of the worker: `emit` emits frame `frame`.
		using EmitHook = std::function<void(std::uint64_t frame, const std::function<void()>& emit)>;

		TestImageStream(FrameGenerator generator, double frameRateHz, int kind = 6, int modality = 4)
		    : ImageStream("Test Image Stream"), m_generator(std::move(generator)),
		      m_period(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
		          std::chrono::duration<double>(1.0 / frameRateHz)))
		{
			setKind(kind);
			setModality(modality);
		}
		~TestImageStream() override { close(); }

		/// The worker stops producing after this many frames (set before starting).
		void setMaxFrames(std::uint64_t count) { m_maxFrames = count; }
		void setUploadToGl(bool on) { m_uploadToGl = on; }
		void setEmitHook(EmitHook hook) { m_hook = std::move(hook); }
		bool workerThreadRequiresOpenGl() const override { return m_uploadToGl; }
		bool supportsPausing() const override { return true; }

		/// Frames the worker emitted so far.
		std::uint64_t framesEmitted() const { return m_next.load(); }

		/// Emits frame `frame` now, on the calling thread.
		void emitFrame(std::uint64_t frame)
		{
			auto set = m_generator(frame);
			if (m_uploadToGl)
				GL::uploadGl(*set);
			auto data = std::make_shared<ImageStreamData>(this, std::move(set));
			data->setTimestampDevice(frame);
			data->setTimestampArrival(StreamData::steadyNowNs());
			emitData(std::move(data));
		}

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		bool pauseImpl() override { return true; }
		bool resumeImpl() override { return true; }

		WorkContinuation doWork() override
		{
			const std::uint64_t frame = m_next.load();
			if (frame >= m_maxFrames)
				return WorkContinuation::none();
			if (m_hook)
				m_hook(frame, [&] { emitFrame(frame); });
			else
				emitFrame(frame);
			m_next.store(frame + 1);
			return WorkContinuation::at(std::chrono::steady_clock::now() + m_period);
		}

	private:
		FrameGenerator m_generator;
		std::chrono::steady_clock::duration m_period;
		std::uint64_t m_maxFrames = std::numeric_limits<std::uint64_t>::max();
		bool m_uploadToGl = false;
		EmitHook m_hook;
		std::atomic<std::uint64_t> m_next{0};
	};

	/// Frames of `imagesPerFrame` copies of a point-scatterer channel-data image (kind 2,
	/// modality 4), each image carrying the acquisition and layout as its own components, as a
	/// live stream's frames do; the set has none. The images share one sample buffer, computed once.
	inline TestImageStream::FrameGenerator channelDataFrames(const FrameAcquisition& acquisition,
	                                                         const std::vector<PointScatterer>& scatterers,
	                                                         const ChannelDataFormat& format, int imagesPerFrame = 1)
	{
		std::shared_ptr<const SharedImageSet> prototype = pointScattererSet(acquisition, scatterers, format);
		return [prototype, imagesPerFrame](std::uint64_t) {
			auto set = std::make_shared<SharedImageSet>();
			set->setKind(prototype->kind());
			set->setModality(prototype->modality());
			for (int i = 0; i < imagesPerFrame; ++i)
			{
				auto image = prototype->get(0)->clone(true);
				for (int c = 0; c < prototype->components().size(); ++c)
					image->components().add(prototype->components().at(c)->clone());
				set->add(std::move(image));
			}
			return set;
		};
	}

	/// A stream of point-scatterer channel-data frames (stream kind 6, modality 4).
	inline std::unique_ptr<TestImageStream> makeChannelDataTestStream(const FrameAcquisition& acquisition,
	                                                                  const std::vector<PointScatterer>& scatterers,
	                                                                  const ChannelDataFormat& format,
	                                                                  double frameRateHz, int imagesPerFrame = 1)
	{
		return std::make_unique<TestImageStream>(channelDataFrames(acquisition, scatterers, format, imagesPerFrame),
		                                         frameRateHz, 6, 4);
	}
}
