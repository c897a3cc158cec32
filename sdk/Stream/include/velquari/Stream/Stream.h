#pragma once

#include <velquari/Core/Configurable.h>
#include <velquari/Core/Signal.h>
#include <velquari/Lib/Data.h>
#include <velquari/Stream/StreamData.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Velquari
{
	/// A live source of data: opened, started, stopped and closed by the host, emitting its data
	/// on `dataSignal`.
	///
	/// While the stream runs, a worker thread that the stream owns calls `startImpl` once, then
	/// `doWork` again and again at the due times it returns, and `stopImpl` once when it is told
	/// to stop. With `workerThreadRequiresOpenGl` the worker has its own GL context (shared with
	/// the main context) for all of these. Slots of `dataSignal` run on the emitting thread,
	/// usually this worker.
	///
	/// Threads and locks: the control operations (`open`, `close`, `start`, `startAsync`,
	/// `stop`) are serialised by the control mutex, which comes before the worker mutex; the
	/// worker never takes the control mutex. `stop` and `stopAsync` may be called from the
	/// worker itself (for instance from a slot): they then only request the stop, and the worker
	/// ends after the current `doWork`. `open`, `close` and `start` are refused on the worker.
	///
	/// A stream whose data come from elsewhere (an executor's output stream) has no worker:
	/// with `ThreadingMode::Caller` its `startImpl` and `stopImpl` run on the thread that starts or
	/// stops it. Stopping such a stream from a slot therefore never waits for a thread that may be
	/// the one emitting; a stop that finds a start in progress on another thread is carried out
	/// by that start, and one that finds another stop in progress returns at once.
	///
	/// Derived classes call `close()` first thing in their destructor: the worker calls their
	/// overrides and must be gone before their members are.
	class Stream : public Data, public Configurable
	{
	public:
		/// Stream states; the host's value for a running stream is 4.
		enum class State : int
		{
			Closed = 0,
			Open = 1,
			Starting = 2,
			Paused = 3,
			Running = 4,
			Stopping = 5
		};

		/// Where the stream's overrides run.
		enum class ThreadingMode
		{
			/// A worker thread of the stream calls `startImpl`, `doWork` and `stopImpl`.
			Worker,
			/// No worker: `startImpl` and `stopImpl` run on the calling thread; `doWork` is never called.
			Caller
		};

		struct StateChange
		{
			State previous;
			State current;
		};

		/// What the worker does after a `doWork`: call it again at `due`, or (without
		/// `callAgain`) wait until `requestWork` or the stop.
		struct WorkContinuation
		{
			bool callAgain = false;
			std::chrono::steady_clock::time_point due{};

			static WorkContinuation at(std::chrono::steady_clock::time_point due) { return {true, due}; }
			static WorkContinuation none() { return {}; }
		};

		explicit Stream(std::string name = {});
		/// Stops and closes a stream its derived class left running (with an error message: the
		/// overrides are gone by now), then emits `destroyedSignal`.
		~Stream() override;
		Stream(const Stream&) = delete;
		Stream& operator=(const Stream&) = delete;

		Type dataType() const override { return Type::Stream; }
		std::string name() const;
		void setName(std::string name);

		/// Streams have no persisted keys of their own.
		void configure(const Properties*) override {}
		void configuration(Properties*) const override {}

		State currentState() const { return m_state.load(); }
		bool isRunning() const { return currentState() == State::Running; }

		/// Closed -> Open through `openImpl` (on the calling thread; its exceptions pass to the
		/// caller); true when open afterwards.
		bool open();
		/// Stops, then `closeImpl`; true when closed afterwards.
		bool close();
		/// Starts the worker and waits until `startImpl` has answered; true when running (or
		/// paused) afterwards. A closed stream is not started: false.
		bool start();
		/// Starts the worker without waiting for `startImpl`; false only when the stream is closed
		/// or the call comes from the worker. Without a worker (`ThreadingMode::Caller`) as `start`.
		bool startAsync();
		/// Stops the worker and waits for it (`stopImpl` runs on it); true when stopped. From
		/// the worker itself: as `stopAsync`. Without a worker: `stopImpl` on this thread; true at
		/// once when a stop runs on another thread or a start is in progress (which then stops).
		bool stop();
		/// Asks the worker to stop after the current `doWork`, without waiting.
		void stopAsync();
		/// `pauseImpl`, then the worker stops calling `doWork` (unless `worksWhilePaused`).
		bool pause();
		bool resume();

		virtual ThreadingMode threadingMode() const { return ThreadingMode::Worker; }
		virtual bool supportsPausing() const { return false; }
		virtual bool workerThreadRequiresOpenGl() const { return false; }
		virtual bool worksWhilePaused() const { return false; }

		/// Wakes the worker for a `doWork` before its due time.
		void requestWork();

		/// Every item the stream produces, as a shared pointer to const.
		Signal<std::shared_ptr<const StreamData>> dataSignal;
		/// Every change of `currentState`, on the thread that made it.
		Signal<StateChange> stateChangedSignal;
		/// Emitted by the destructor, after the derived parts are gone: receivers only let go
		/// of the stream (disconnect, forget pointers) and call nothing of it.
		Signal<> destroyedSignal;

	protected:
		virtual bool openImpl() = 0;
		virtual bool closeImpl() = 0;
		virtual bool startImpl() = 0;
		virtual bool stopImpl() = 0;
		virtual bool pauseImpl() { return false; }
		virtual bool resumeImpl() { return false; }
		/// One unit of work on the worker thread; exceptions end the worker with an error message.
		virtual WorkContinuation doWork() = 0;
		// startImpl, stopImpl and doWork run on the worker and closeImpl also in destructors:
		// their exceptions are logged (category "Stream") and count as failure.

		/// Emits `data` on `dataSignal`.
		void emitData(std::shared_ptr<const StreamData> data) const { dataSignal.emit(data); }

	private:
		void runWorker(std::shared_ptr<std::promise<bool>> started);
		void setState(State state);
		bool onWorkerThread() const;
		/// Joins an ended or ending worker; control mutex held.
		void joinWorker();
		/// Start and stop of a stream without worker (`ThreadingMode::Caller`); the start with
		/// the control mutex held (released before a pending stop is carried out), the stop without it.
		bool startOnCaller(std::unique_lock<std::mutex>& controlLock);
		bool stopOnCaller();
		/// Waits until no stop runs on another thread (`ThreadingMode::Caller`).
		void waitForStopOnCaller();

		mutable std::mutex m_nameMutex;
		std::string m_name;
		std::atomic<State> m_state{State::Closed};

		// Lock order: m_controlMutex before m_workerMutex.
		std::mutex m_controlMutex;
		mutable std::mutex m_workerMutex;
		std::condition_variable m_workerCondition;
		std::thread m_worker;
		/// The worker's id from its start until it has been joined (none without a worker).
		std::thread::id m_workerId;
		bool m_stopRequested = false;
		bool m_paused = false;
		bool m_workRequested = false;
		std::shared_future<bool> m_started;
		/// A stop that found a start in progress (`ThreadingMode::Caller`).
		std::atomic<bool> m_stopPending{false};
	};
}
