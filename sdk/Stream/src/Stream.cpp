/*
 * Implements the stream life cycle: control calls take the control mutex, set the shared flags
 * under the worker mutex and wake the worker through its condition variable. `startAsync` spawns
 * `runWorker`, which reports `startImpl`'s answer through a promise that `start` waits on, calls
 * `doWork` until a stop is requested, then runs `stopImpl` and returns to Open. Streams without a
 * worker instead move their state by compare-and-swap in `startOnCaller` and `stopOnCaller`, with
 * `m_stopPending` handing a stop to a start in progress. Every override except `openImpl` runs
 * through `guarded`.
 */
#include <velquari/Stream/Stream.h>

#include <velquari/Core/Log.h>
#include <velquari/GL/Context.h>
#include <velquari/GL/ContextManager.h>

namespace Velquari
{
	namespace
	{
		constexpr const char* kLogCategory = "Stream";

		/// Runs one of the stream's overrides on the worker; an exception counts as failure.
		template <class F>
		bool guarded(const std::string& name, const char* what, F&& f) noexcept
		{
			try
			{
				return f();
			}
			catch (const std::exception& e)
			{
				Log::write(Log::Error, kLogCategory, "Stream '{}': {} failed: {}", name, what, e.what());
			}
			catch (...)
			{
				Log::write(Log::Error, kLogCategory, "Stream '{}': {} failed with an unknown exception", name, what);
			}
			return false;
		}
	}

	Stream::Stream(std::string name) : m_name(std::move(name)) {}

	Stream::~Stream()
	{
		// Only the worker is ended here and closeImpl is not called; on the worker itself it is
		// detached, since a thread cannot join itself.
		if (currentState() != State::Closed)
		{
			Log::write(Log::Error, kLogCategory,
			           "Stream '{}' destroyed while not closed: its derived class must call close() in its destructor",
			           name());
			std::lock_guard<std::mutex> lock(m_controlMutex);
			{
				std::lock_guard<std::mutex> workerLock(m_workerMutex);
				m_stopRequested = true;
			}
			m_workerCondition.notify_all();
			if (m_worker.joinable() && !onWorkerThread())
				m_worker.join();
			else if (m_worker.joinable())
				m_worker.detach();
		}
		destroyedSignal.emit();
	}

	std::string Stream::name() const
	{
		std::lock_guard<std::mutex> lock(m_nameMutex);
		return m_name;
	}

	void Stream::setName(std::string name)
	{
		std::lock_guard<std::mutex> lock(m_nameMutex);
		m_name = std::move(name);
	}

	void Stream::setState(State state)
	{
		// exchange reads and sets in one step, so when two threads set the same state only one of
		// them signals the change.
		const State previous = m_state.exchange(state);
		if (previous != state)
			stateChangedSignal.emit(StateChange{previous, state});
	}

	bool Stream::onWorkerThread() const
	{
		std::lock_guard<std::mutex> lock(m_workerMutex);
		// By id, not by the handle: a thread joining the worker holds the handle, and the worker
		// (a slot stopping its own stream, say) must still be told apart from other threads.
		return m_workerId == std::this_thread::get_id();
	}

	bool Stream::open()
	{
		if (onWorkerThread())
			return false;
		std::unique_lock<std::mutex> lock(m_controlMutex);
		// Any state but Closed counts as open already: true without calling openImpl again.
		if (currentState() != State::Closed)
			return true;
		// On the caller's thread: an exception of openImpl reaches the caller.
		if (!openImpl())
			return false;
		// The signal is emitted without the control mutex, so a slot may call control operations.
		lock.unlock();
		setState(State::Open);
		return true;
	}

	bool Stream::close()
	{
		if (onWorkerThread())
		{
			Log::write(Log::Error, kLogCategory, "Stream '{}' cannot be closed from its own worker thread", name());
			return false;
		}
		// stop takes the control mutex itself, so it runs before the lock below; a failed stop
		// leaves the stream open.
		if (!stop())
			return false;
		std::unique_lock<std::mutex> lock(m_controlMutex);
		if (currentState() == State::Closed)
			return true;
		// A worker that ended on its own (a failed doWork) is still joinable and is joined before
		// closeImpl.
		joinWorker();
		waitForStopOnCaller();
		// closeImpl runs under the control mutex, so no start can begin meanwhile; on failure the
		// state stays as it was.
		const bool closed = guarded(name(), "closeImpl", [&] { return closeImpl(); });
		lock.unlock();
		if (closed)
			setState(State::Closed);
		return closed;
	}

	bool Stream::startAsync()
	{
		if (onWorkerThread())
			return false;
		std::unique_lock<std::mutex> lock(m_controlMutex);
		if (threadingMode() == ThreadingMode::Caller)
			return startOnCaller(lock);
		if (currentState() == State::Closed)
			return false;
		{
			// A worker that is not stopping is running, paused or starting already.
			std::lock_guard<std::mutex> workerLock(m_workerMutex);
			// joinable alone is not enough: a worker already asked to stop is joined below and
			// replaced.
			if (m_worker.joinable() && !m_stopRequested)
				return true;
		}
		joinWorker();
		auto started = std::make_shared<std::promise<bool>>();
		// Shared so that `start` can copy it under the control mutex and wait on it without the
		// mutex.
		m_started = started->get_future().share();
		// Set before the worker exists, so that a second start sees it; the worker announces it.
		m_state.store(State::Starting);
		{
			std::lock_guard<std::mutex> workerLock(m_workerMutex);
			m_stopRequested = false;
			m_paused = false;
			m_workRequested = false;
			// Created while the worker mutex is held, so the worker's first use of that mutex
			// waits until m_workerId is set and onWorkerThread then recognises the worker.
			m_worker = std::thread([this, started] { runWorker(started); });
			m_workerId = m_worker.get_id();
		}
		return true;
	}

	bool Stream::start()
	{
		// A start on the worker cannot wait for itself; it only reports whether the stream runs.
		if (onWorkerThread())
			return isRunning();
		if (threadingMode() == ThreadingMode::Caller)
			return startAsync();
		if (!startAsync())
			return false;
		std::shared_future<bool> started;
		{
			std::lock_guard<std::mutex> lock(m_controlMutex);
			started = m_started;
		}
		// get blocks until runWorker sets the promise after startImpl has answered.
		return started.valid() ? started.get() : isRunning();
	}

	void Stream::stopAsync()
	{
		{
			std::lock_guard<std::mutex> lock(m_workerMutex);
			// Without a worker, or with a stop already requested, repeated calls change nothing.
			if (!m_worker.joinable() || m_stopRequested)
				return;
			m_stopRequested = true;
		}
		m_workerCondition.notify_all();
	}

	bool Stream::stop()
	{
		if (threadingMode() == ThreadingMode::Caller)
			return stopOnCaller();
		// From the worker the stop is only requested: joining here would wait for the calling
		// thread itself.
		if (onWorkerThread())
		{
			stopAsync();
			return true;
		}
		std::lock_guard<std::mutex> lock(m_controlMutex);
		stopAsync();
		joinWorker();
		return true;
	}

	void Stream::joinWorker()
	{
		std::thread worker;
		{
			std::lock_guard<std::mutex> lock(m_workerMutex);
			if (m_worker.joinable())
			{
				// Sets the stop flag too, so the worker leaves its loop even when no stop was
				// requested before.
				m_stopRequested = true;
				// Moved out under the lock so that other calls see no joinable worker, and joined
				// without the lock because the worker takes it on its way out.
				worker = std::move(m_worker);
			}
		}
		m_workerCondition.notify_all();
		if (!worker.joinable())
			return;
		worker.join();
		// Forgotten only once it ended: the id of an ended thread may be given to a new one.
		std::lock_guard<std::mutex> lock(m_workerMutex);
		m_workerId = std::thread::id();
	}

	bool Stream::startOnCaller(std::unique_lock<std::mutex>& controlLock)
	{
		State expected = State::Open;
		// Only Open starts. Running, Paused or Starting report true and Closed or Stopping report
		// false; a second start while the first is in startImpl returns true at once.
		if (!m_state.compare_exchange_strong(expected, State::Starting))
			return expected != State::Closed && expected != State::Stopping;
		// Cleared before startImpl so that only stops made during this start count.
		m_stopPending.store(false);
		stateChangedSignal.emit(StateChange{State::Open, State::Starting});
		if (!guarded(name(), "startImpl", [&] { return startImpl(); }))
		{
			setState(State::Open);
			return false;
		}
		setState(State::Running);
		// Released before the pending stop, which runs stopImpl without the control mutex.
		controlLock.unlock();
		// A stop that came while startImpl ran, and that did not see the stream running.
		if (m_stopPending.exchange(false))
			stopOnCaller();
		return true;
	}

	bool Stream::stopOnCaller()
	{
		State state = currentState();
		while (state == State::Running || state == State::Paused)
		{
			// On failure compare_exchange_weak reloads `state`, so the loop retries with the
			// current value and ends once another thread has moved it out of Running and Paused.
			if (!m_state.compare_exchange_weak(state, State::Stopping))
				continue;
			stateChangedSignal.emit(StateChange{state, State::Stopping});
			guarded(name(), "stopImpl", [&] { return stopImpl(); });
			// Back to Open even when stopImpl failed.
			m_state.store(State::Open);
			{
				// Between the change and the notification: `waitForStopOnCaller` cannot miss it.
				std::lock_guard<std::mutex> lock(m_workerMutex);
			}
			m_workerCondition.notify_all();
			stateChangedSignal.emit(StateChange{State::Stopping, State::Open});
			return true;
		}
		if (state == State::Starting)
		{
			// Not waiting for the start: it may be waiting for this thread. The start carries the
			// stop out, unless it ended before it could see the request.
			m_stopPending.store(true);
			// Checked again after setting the flag: a start that ended meanwhile may have missed
			// it. exchange lets only one of the two threads take the flag and carry out the stop.
			if (currentState() != State::Starting && m_stopPending.exchange(false))
				return stopOnCaller();
		}
		return true;
	}

	void Stream::waitForStopOnCaller()
	{
		if (threadingMode() != ThreadingMode::Caller)
			return;
		std::unique_lock<std::mutex> lock(m_workerMutex);
		// Woken by the notification in stopOnCaller once the stop on another thread has returned
		// to Open.
		m_workerCondition.wait(lock, [&] { return currentState() != State::Stopping; });
	}

	bool Stream::pause()
	{
		// pauseImpl runs before anything changes, so a failure leaves the stream Running.
		if (!supportsPausing() || !isRunning())
			return false;
		if (!guarded(name(), "pauseImpl", [&] { return pauseImpl(); }))
			return false;
		{
			std::lock_guard<std::mutex> lock(m_workerMutex);
			m_paused = true;
		}
		State expected = State::Running;
		// A compare-and-swap, so a stop that came in meanwhile keeps its state instead of being
		// overwritten by Paused.
		if (m_state.compare_exchange_strong(expected, State::Paused))
			stateChangedSignal.emit(StateChange{State::Running, State::Paused});
		return true;
	}

	bool Stream::resume()
	{
		if (currentState() != State::Paused)
			return false;
		if (!guarded(name(), "resumeImpl", [&] { return resumeImpl(); }))
			return false;
		{
			std::lock_guard<std::mutex> lock(m_workerMutex);
			m_paused = false;
		}
		// Wakes a worker waiting in its pause wait.
		m_workerCondition.notify_all();
		State expected = State::Paused;
		if (m_state.compare_exchange_strong(expected, State::Running))
			stateChangedSignal.emit(StateChange{State::Paused, State::Running});
		return true;
	}

	void Stream::requestWork()
	{
		{
			std::lock_guard<std::mutex> lock(m_workerMutex);
			// Kept until the worker's wait uses it, so a request made during doWork still cuts the
			// next wait short.
			m_workRequested = true;
		}
		m_workerCondition.notify_all();
	}

	void Stream::runWorker(std::shared_ptr<std::promise<bool>> started)
	{
		const std::string streamName = name();
		// Announces the Starting state, which startAsync stored without a signal.
		stateChangedSignal.emit(StateChange{State::Open, State::Starting});
		std::unique_ptr<GL::Context> context;
		bool ok = true;
		// The context is created and destroyed on this thread, around startImpl through stopImpl.
		if (workerThreadRequiresOpenGl())
			ok = guarded(streamName, "creating the worker's GL context", [&] {
				context = GL::ContextManager::get().createContext();
				return true;
			});
		ok = ok && guarded(streamName, "startImpl", [&] { return startImpl(); });
		if (!ok)
		{
			setState(State::Open);
			// A waiting start returns false; the thread stays joinable until joinWorker.
			started->set_value(false);
			return;
		}
		setState(State::Running);
		started->set_value(true);

		std::unique_lock<std::mutex> lock(m_workerMutex);
		while (!m_stopRequested)
		{
			// While paused, and unless worksWhilePaused is set, doWork is not called until resume
			// or a stop wakes the loop.
			if (m_paused && !worksWhilePaused())
			{
				m_workerCondition.wait(lock, [&] { return m_stopRequested || !m_paused; });
				continue;
			}
			// doWork runs without the worker mutex, so control calls and requestWork do not wait
			// for it.
			lock.unlock();
			WorkContinuation next;
			const bool worked = guarded(streamName, "doWork", [&] {
				next = doWork();
				return true;
			});
			lock.lock();
			// An exception in doWork ends the loop as a stop would.
			if (!worked)
				break;
			const auto woken = [&] { return m_stopRequested || m_workRequested; };
			// Without callAgain the worker sleeps until requestWork or a stop; with it, until
			// `due` at the latest. For example, due = now + 10 ms wakes after 10 ms unless woken
			// sooner.
			if (!next.callAgain)
				m_workerCondition.wait(lock, woken);
			else
				m_workerCondition.wait_until(lock, next.due, woken);
			m_workRequested = false;
		}
		// Set so that stopAsync and startAsync treat this ending worker as stopping, even after a
		// failed doWork.
		m_stopRequested = true;
		lock.unlock();

		setState(State::Stopping);
		guarded(streamName, "stopImpl", [&] { return stopImpl(); });
		// Reset after stopImpl and still on this thread, before the stream returns to Open.
		context.reset();
		setState(State::Open);
	}
}
