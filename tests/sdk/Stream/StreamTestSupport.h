/*
 * Builds test frames and records stream output. constantImage makes small float images, and
 * numberedFrames returns a generator whose sample values encode frame and image index. firstSample
 * reads those values back, and FrameRecorder collects each emitted frame with the thread that
 * emitted it. Together they let tests check values, order and threads.
 */
#pragma once

#include "support/ChannelDataTestStream.h"
#include "support/Deadline.h"

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStreamData.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Velquari::Testing
{
	using US::Testing::TestImageStream;

	/// A 2 x 2 (x `slices`) float image whose samples all hold `value`.
	inline std::shared_ptr<SharedImage> constantImage(float value, int slices = 1)
	{
		auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 2, 2, slices));
		for (std::size_t i = 0; i < image->size(); ++i)
			image->pointer()[i] = value;
		return std::make_shared<SharedImage>(std::move(image));
	}

	/// Frames of `count` images of `slices` slices; image i of frame k holds k * 10 + i.
	inline TestImageStream::FrameGenerator numberedFrames(int count = 1, int setKind = 2, int slices = 1)
	{
		// Captured by value, so the generator stays usable after this call returns. For example,
		// frame 3 fills image 2 with 32.
		return [count, setKind, slices](std::uint64_t frame) {
			auto set = std::make_shared<SharedImageSet>();
			set->setKind(setKind);
			set->setModality(4);
			for (int i = 0; i < count; ++i)
				set->add(constantImage(float(frame * 10 + std::uint64_t(i)), slices));
			return set;
		};
	}

	// Reads host memory as float, which holds for images from constantImage.
	inline float firstSample(const SharedImage& image) { return static_cast<const float*>(image.mem().data())[0]; }

	/// Collects the frames a stream emits, with the thread that emitted each.
	class FrameRecorder
	{
	public:
		struct Frame
		{
			std::shared_ptr<const ImageStreamData> data;
			std::thread::id thread;
		};

		explicit FrameRecorder(Stream& stream)
		{
			m_connection = stream.dataSignal.connect([this](std::shared_ptr<const StreamData> data) {
				// Data that is not image data casts to null and is still recorded.
				auto image = std::dynamic_pointer_cast<const ImageStreamData>(data);
				// The slot runs on whichever thread emits, often a stream worker, so this lock
				// pairs with the ones in frames and count.
				std::lock_guard<std::mutex> lock(m_mutex);
				m_frames.push_back({image, std::this_thread::get_id()});
			});
		}
		// Disconnecting keeps a later emit from reaching a destroyed recorder.
		~FrameRecorder() { m_connection->disconnect(); }

		std::vector<Frame> frames() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames;
		}
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames.size();
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<Frame> m_frames;
		SignalConnectionPtr m_connection;
	};
}
