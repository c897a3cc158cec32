#pragma once

#include <velquari/Core/Signal.h>
#include <velquari/Stream/ImageStream.h>

#include <mutex>

namespace Velquari
{
	class SharedImageSet;

	/// The output stream of a stream executor (the host's `StreamAlgorithmExecutor`, and the base of
	/// plug-ins' executor streams): its frames come from the executor, its start, stop, pause and
	/// resume go to the input stream. `signalDestroyed` is emitted by its
	/// destructor after `close`, while it is still whole.
	class ExecutorOutputStream : public ImageStream
	{
	public:
		ExecutorOutputStream(bool topDown, int kind, ImageStream* input);
		~ExecutorOutputStream() override;

		/// No worker of its own: start and stop reach the input on the calling thread, so that a
		/// slot of this stream (running on the input's worker when the executor blocks) can stop it.
		ThreadingMode threadingMode() const override { return ThreadingMode::Caller; }
		bool topDown() const override { return m_topDown; }
		bool supportsPausing() const override;
		/// Called when the input stream is gone.
		void forgetInput();
		/// Takes the kind and modality of a result set before its frame is emitted: kind 5 for
		/// result sets of kind 1 or 3, 6 for kind 2 or 4, else 0.
		void followResult(const SharedImageSet& result);
		/// Emits a frame (the executor's path to the protected `emitData`).
		void emitFrame(std::shared_ptr<const StreamData> data) const { emitData(std::move(data)); }

		Signal<> signalDestroyed;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override;
		bool stopImpl() override;
		bool pauseImpl() override;
		bool resumeImpl() override;
		/// Never called: the frames come from the executor.
		WorkContinuation doWork() override { return WorkContinuation::none(); }

	private:
		ImageStream* input() const;

		const bool m_topDown;
		mutable std::mutex m_inputMutex;
		ImageStream* m_input;
	};
}
