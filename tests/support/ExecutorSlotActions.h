#pragma once

#include "support/ChannelDataTestStream.h"
#include "support/Deadline.h"
#include "support/StreamTestAlgorithms.h"

#include <velquari/Lib/OwningDataList.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velquari::Testing
{
	/// What a slot on an executor's output stream does with the first frame it receives.
	enum class SlotAction
	{
		StopOutput,
		DestroyOutput,
		StopInput,
		/// Only where the slot does not run inside the input's own emission (queued processing).
		DestroyInput,
	};

	inline const char* name(SlotAction action)
	{
		switch (action)
		{
			case SlotAction::StopOutput: return "stop the output";
			case SlotAction::DestroyOutput: return "destroy the output";
			case SlotAction::StopInput: return "stop the input";
			case SlotAction::DestroyInput: return "destroy the input";
		}
		return "";
	}

	/// Runs `input` through an executor whose output stream `output` was handed out to `taken`
	/// (`takeOutput`), lets a slot on the output do `action` on the first frame, and checks that
	/// the slot returns and that the streams it stopped end stopped. `input` is released for DestroyInput.
	/// A slot that never returns ends the program through a `Deadline`.
	inline void actFromAnOutputSlot(std::unique_ptr<US::Testing::TestImageStream>& input, ImageStream* output,
	                                OwningDataList& taken, SlotAction action)
	{
		SCOPED_TRACE(name(action));
		Deadline deadline(std::chrono::seconds(60), std::string("a slot that tries to ") + name(action));
		// A stop may come while `start` still runs here; a destruction may not (no object may be
		// destroyed while another thread is inside one of its operations).
		const bool destroys = action == SlotAction::DestroyOutput || action == SlotAction::DestroyInput;
		std::atomic<bool> armed{!destroys};
		std::atomic<bool> fired{false};
		std::atomic<bool> returned{false};
		US::Testing::TestImageStream* in = input.get();
		SignalConnectionPtr connection = output->dataSignal.connect([&](std::shared_ptr<const StreamData>) {
			if (!armed.load() || fired.exchange(true))
				return;
			switch (action)
			{
				case SlotAction::StopOutput: output->stop(); break;
				case SlotAction::DestroyOutput: taken = OwningDataList(); break;
				case SlotAction::StopInput: in->stop(); break;
				case SlotAction::DestroyInput: input.reset(); break;
			}
			returned = true;
		});
		ASSERT_TRUE(in->open() && output->open());
		ASSERT_TRUE(output->start());
		armed = true;
		ASSERT_TRUE(waitFor([&] { return returned.load(); }, std::chrono::seconds(30)));
		// Stopping the output stops the input too.
		if (action == SlotAction::StopOutput || action == SlotAction::StopInput)
		{
			EXPECT_TRUE(waitFor([&] { return in->currentState() == Stream::State::Open; }));
		}
		if (action == SlotAction::StopOutput)
		{
			EXPECT_TRUE(waitFor([&] { return output->currentState() == Stream::State::Open; }));
		}
		connection->disconnect();
		if (action != SlotAction::DestroyInput)
		{
			EXPECT_TRUE(in->close());
		}
		if (action != SlotAction::DestroyOutput)
		{
			EXPECT_TRUE(output->close());
		}
	}

	/// `actFromAnOutputSlot` for every action, queued and blocking, each with a new input stream
	/// of `frames` and a new `Executor` on it running "Add Offset" (see StreamTestAlgorithms.h);
	/// `setBlocking(executor, on)` switches its blocking mode.
	template <class Executor, class SetBlocking>
	void actFromAnOutputSlotInEveryMode(const US::Testing::TestImageStream::FrameGenerator& frames,
	                                    SetBlocking setBlocking)
	{
		for (const bool blocking : {false, true})
			for (const SlotAction action :
			     {SlotAction::StopOutput, SlotAction::DestroyOutput, SlotAction::StopInput, SlotAction::DestroyInput})
			{
				// Blocking, the slot runs inside the input's own emission: a stream cannot be
				// destroyed from inside its own work.
				if (blocking && action == SlotAction::DestroyInput)
					continue;
				SCOPED_TRACE(blocking ? "blocking" : "queued");
				auto input = std::make_unique<US::Testing::TestImageStream>(frames, 500);
				Executor executor(*input, nullptr);
				setBlocking(executor, blocking);
				executor.setStreamAlgorithmName("Add Offset");
				ImageStream* output = executor.outputStream();
				OwningDataList taken = executor.takeOutput();
				actFromAnOutputSlot(input, output, taken, action);
				if (action == SlotAction::DestroyOutput)
				{
					EXPECT_EQ(executor.outputStream(), nullptr);
				}
				if (action == SlotAction::DestroyInput)
				{
					EXPECT_EQ(executor.inputStream(), nullptr);
				}
			}
	}

	/// A one-shot flag that threads can wait for.
	class Flag
	{
	public:
		void set()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_set = true;
			}
			m_condition.notify_all();
		}
		bool isSet() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_set;
		}
		void wait() const
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_condition.wait(lock, [&] { return m_set; });
		}
		/// Waits until `a` or `b` is set.
		static void waitForEither(const Flag& a, const Flag& b)
		{
			while (!a.isSet() && !b.isSet())
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}

	private:
		mutable std::mutex m_mutex;
		mutable std::condition_variable m_condition;
		bool m_set = false;
	};

	/// The executor's worker emits frame 0 and a slot on the output stops the output (and so the
	/// input), or the input, while the input's worker, switched to blocking by that slot, is at
	/// frame 1. Stopping the input waits for its worker; the input's worker must not wait for the
	/// output's emission in return. Both frames come out, in order. A new `Executor` runs "Add
	/// Offset" (StreamTestAlgorithms.h) on a new input of `frames`; `setBlocking(executor, on)`
	/// switches its blocking mode. A deadlock ends the program through a `Deadline`.
	template <class Executor, class SetBlocking>
	void stopFromAnOutputSlotDuringASwitchToBlocking(const US::Testing::TestImageStream::FrameGenerator& frames,
	                                                 SetBlocking setBlocking)
	{
		for (const bool stopTheOutput : {true, false})
		{
			SCOPED_TRACE(stopTheOutput ? "the slot stops the output" : "the slot stops the input");
			const Deadline deadline(std::chrono::seconds(20), "a slot that stops the stream during a switch to blocking");
			US::Testing::TestImageStream input(frames, 1000);
			input.setMaxFrames(2);
			Executor executor(input, nullptr);
			setBlocking(executor, false);
			executor.setStreamAlgorithmName("Add Offset");
			Stream* output = executor.outputStream();

			Flag switched;          // the slot has switched to blocking
			Flag frame1Processing;  // the input's worker processes frame 1 itself
			Flag frame1HandedOver;  // the input's emission of frame 1 returned
			Flag stopped;           // the slot's stop returned
			std::thread::id inputWorker;
			input.setEmitHook([&](std::uint64_t frame, const std::function<void()>& emit) {
				if (frame == 0)
					inputWorker = std::this_thread::get_id();
				if (frame == 1)
					switched.wait();
				emit();
				if (frame == 1)
					frame1HandedOver.set();
			});
			// Queued, frame 0 is processed on the executor's worker: only frame 1 can be
			// processed on the input's worker.
			AddOffsetAlgorithm::onProcess = [&](const SharedImage&, float) {
				if (std::this_thread::get_id() == inputWorker)
					frame1Processing.set();
			};
			std::atomic<bool> fired{false};
			std::mutex framesMutex;
			std::vector<std::uint64_t> emitted;
			auto connection = output->dataSignal.connect([&](std::shared_ptr<const StreamData> data) {
				{
					std::lock_guard<std::mutex> lock(framesMutex);
					emitted.push_back(data->timestampDevice());
				}
				if (data->timestampDevice() != 0 || fired.exchange(true))
					return;
				setBlocking(executor, true);
				switched.set();
				// The input's worker is now either inside frame 1's processing (about to emit on
				// this output) or done with frame 1.
				Flag::waitForEither(frame1Processing, frame1HandedOver);
				if (stopTheOutput)
					output->stop();
				else
					input.stop();
				stopped.set();
			});
			ASSERT_TRUE(input.open() && output->open());
			ASSERT_TRUE(output->start());
			stopped.wait();
			EXPECT_TRUE(waitFor([&] {
				std::lock_guard<std::mutex> lock(framesMutex);
				return emitted.size() == 2;
			}));
			EXPECT_EQ(input.currentState(), Stream::State::Open);
			connection->disconnect();
			AddOffsetAlgorithm::onProcess = nullptr;
			std::lock_guard<std::mutex> lock(framesMutex);
			EXPECT_EQ(emitted, (std::vector<std::uint64_t>{0, 1}));
		}
	}
}
