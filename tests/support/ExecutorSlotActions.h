#pragma once

#include "support/ChannelDataTestStream.h"
#include "support/Deadline.h"

#include <velquari/Lib/OwningDataList.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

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
}
