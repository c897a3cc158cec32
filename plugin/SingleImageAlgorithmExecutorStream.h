#pragma once

#include <velquari/Core/Signal.h>
#include <velquari/Stream/ImageStream.h>

#include <mutex>

namespace Velquari::US
{
	/// The output stream of `SingleImageStreamAlgorithmExecutor`. Its frames come from the
	/// executor, not from its own worker; start, stop, pause and resume go to the input stream.
	class SingleImageAlgorithmExecutorStream : public ImageStream
	{
	public:
		/// `input` (not owned) may be null.
		SingleImageAlgorithmExecutorStream(bool topDown, int kind, ImageStream* input);
		/// Closes the stream, then emits `signalDestroyed` while the stream is still whole.
		~SingleImageAlgorithmExecutorStream() override;

		bool supportsPausing() const override;
		bool topDown() const override { return m_topDown; }
		/// One image per frame.
		int size() const { return 1; }

		/// Lets go of the input stream (when it is destroyed first).
		void forgetInput();
		/// Emits one output frame on `dataSignal`, on the calling thread.
		void emitFrame(std::shared_ptr<const StreamData> data) const { emitData(std::move(data)); }

		Signal<> signalDestroyed;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override;
		bool stopImpl() override;
		bool pauseImpl() override;
		bool resumeImpl() override;
		/// Nothing: the frames come from the executor.
		WorkContinuation doWork() override { return WorkContinuation::none(); }

	private:
		ImageStream* input() const;

		const bool m_topDown;
		mutable std::mutex m_inputMutex;
		ImageStream* m_input;
	};
}
