#pragma once

#include <velquari/Core/Log.h>
#include <velquari/GL/Context.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Velquari
{
	/// What the worker of a `BackgroundThreadQueue` hands to its consumer: one payload with the
	/// time stamps of the stream data it came from.
	template <class T>
	struct TimestampedPayload
	{
		std::uint64_t timestampDevice = 0;
		std::uint64_t timestampArrival = 0;
		/// Never empty for a queued item.
		std::shared_ptr<T> payload;
	};

	/// Receives the items of a `BackgroundThreadQueue` on its worker thread, one at a time.
	template <class T>
	class BackgroundThreadConsumer
	{
	public:
		BackgroundThreadConsumer();
		BackgroundThreadConsumer(const BackgroundThreadConsumer&);
		BackgroundThreadConsumer& operator=(const BackgroundThreadConsumer&);
		virtual ~BackgroundThreadConsumer();
		/// Runs on the worker, without any lock of the queue held, with the worker's GL context
		/// current when it has one.
		virtual void process(TimestampedPayload<T> item) = 0;
	};

	// Defined outside the class so that an explicit instantiation emits them (the executor's
	// instance is part of the library's interface).
	template <class T>
	BackgroundThreadConsumer<T>::BackgroundThreadConsumer() = default;
	template <class T>
	BackgroundThreadConsumer<T>::BackgroundThreadConsumer(const BackgroundThreadConsumer&) = default;
	template <class T>
	BackgroundThreadConsumer<T>& BackgroundThreadConsumer<T>::operator=(const BackgroundThreadConsumer&) = default;
	template <class T>
	BackgroundThreadConsumer<T>::~BackgroundThreadConsumer() = default;

	/// A bounded queue served by one worker thread of its own, which hands every item to the
	/// consumer. When items arrive faster than the consumer takes them, the oldest waiting ones
	/// are dropped: of the items that arrive while one is in process, at most the newest
	/// `capacity()` are processed after it.
	///
	/// Every accepted item has a completion future (see `push`) that becomes ready exactly once,
	/// when the queue is done with the item: processed, dropped, or discarded at the stop or when
	/// the worker ended on an exception. After the worker ended, pushes are refused.
	///
	/// The worker makes its own GL context (shared with the main context) when started with
	/// one; producers hand GL objects over with a fence (`GL::SyncObject`) in the payload, and
	/// the worker flushes its context after every item.
	///
	/// Threads: producers push from any thread; the owner starts, stops, resizes and waits. The
	/// queue's mutex comes after every lock of the producers (such as a signal's mutex); it is
	/// never held while the consumer runs, so the consumer may take its own locks. Never call
	/// `stop` (or destroy the queue) while holding a lock the consumer needs: it waits for the
	/// item in process. `stop` from the worker itself only requests the stop; the destructor on
	/// the worker lets the worker end on its own after the current item (it then touches neither
	/// the consumer nor the queue object again).
	template <class T>
	class BackgroundThreadQueue
	{
	public:
		static constexpr const char* kLogCategory = "BackgroundThreadQueue";

		/// `consumer` is not owned. Capacities below 1 act as 1.
		BackgroundThreadQueue(BackgroundThreadConsumer<T>* consumer, int capacity)
		    : m_state(std::make_shared<State>(consumer, std::max(1, capacity)))
		{
		}
		~BackgroundThreadQueue()
		{
			if (m_workerId == std::this_thread::get_id())
			{
				requestStop();
				m_thread.detach();
				return;
			}
			stop();
		}
		BackgroundThreadQueue(const BackgroundThreadQueue&) = delete;
		BackgroundThreadQueue& operator=(const BackgroundThreadQueue&) = delete;

		/// Starts the worker, once: a stopped queue is never restarted. With `withGlContext` the
		/// worker makes its own GL context first (without one when that fails, with a warning).
		/// Throws std::system_error when no thread can be made.
		void start(bool withGlContext = true)
		{
			std::lock_guard<std::mutex> threadLock(m_threadMutex);
			if (!m_state->consumer || m_started)
				return;
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				m_state->stopRequested = false;
				m_state->workerRunning = true;
			}
			try
			{
				m_thread = std::thread(&BackgroundThreadQueue::run, m_state, withGlContext);
			}
			catch (...)
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				m_state->workerRunning = false;
				throw;
			}
			m_workerId = m_thread.get_id();
			m_started = true;
		}

		/// Queues `item`, first dropping the oldest waiting items (their completions are set) so
		/// that at most `capacity()` wait. Refused (false, nothing queued) after a stop, after the
		/// worker ended, and for an empty payload. `completion`, when given, receives the item's
		/// completion future (invalid when refused).
		bool push(TimestampedPayload<T> item, std::shared_future<void>* completion = nullptr)
		{
			int dropped = 0;
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				State& s = *m_state;
				if (s.stopRequested || s.workerEnded || !item.payload)
					return false;
				std::shared_ptr<std::promise<void>> done = append(s, std::move(item), dropped);
				if (completion)
					*completion = done->get_future().share();
			}
			m_state->condition.notify_one();
			if (dropped > 0)
				m_state->drained.notify_all();
			return true;
		}

		/// The way in for an item that its producer would rather process itself, at once: while
		/// the worker runs and has an item in process or waiting, `item` is queued behind them as
		/// by `push` (or, while a stop is pending, refused: the producer drops it) and true is
		/// returned; the producer must then not process it, or it would overtake those items.
		/// False, with `item` left alone, when the worker is idle with nothing waiting, or is not
		/// running: nothing is ahead of `item` and the producer processes it. Never waits for the
		/// worker.
		bool pushIfBehind(TimestampedPayload<T>& item)
		{
			bool queued = false;
			int dropped = 0;
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				State& s = *m_state;
				if (!s.workerRunning || (!s.busy && s.items.empty()))
					return false;
				if (!s.stopRequested && item.payload)
				{
					append(s, std::move(item), dropped);
					queued = true;
				}
			}
			if (queued)
				m_state->condition.notify_one();
			if (dropped > 0)
				m_state->drained.notify_all();
			return true;
		}

		/// Stops the worker after the item in process and waits for it to end; the items still
		/// waiting are discarded (their completions set). From the worker itself it only
		/// requests the stop. A second call does nothing.
		void stop()
		{
			if (m_workerId == std::this_thread::get_id())
			{
				requestStop();
				return;
			}
			{
				std::lock_guard<std::mutex> threadLock(m_threadMutex);
				if (!m_thread.joinable())
					return;
			}
			requestStop();
			// Logged without m_threadMutex: the log's sink takes locks of its own.
			Log::write(Log::Trace, "", "BackgroundThreadQueue waiting for processing thread to finish.");
			std::lock_guard<std::mutex> threadLock(m_threadMutex);
			if (m_thread.joinable())
				m_thread.join();
		}

		/// The reaction to a new queue size: capacity = max(1, value); waiting items beyond it
		/// are dropped, oldest first. While an item is in process it counts, so that at most
		/// capacity - 1 further items are processed after it. The worker is not woken.
		void setCapacity(int value)
		{
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				State& s = *m_state;
				if (value == s.capacity)
					return;
				s.capacity = std::max(1, value);
				const std::size_t limit = std::size_t(s.busy ? s.capacity - 1 : s.capacity);
				while (s.items.size() > limit)
				{
					s.items.front().done->set_value();
					s.items.pop_front();
				}
			}
			m_state->drained.notify_all();
		}

		/// Returns once no item waits or is in process, or once the worker is not running (never
		/// started, stopped or ended): it never waits for items nobody will process.
		void waitUntilEmpty()
		{
			std::unique_lock<std::mutex> lock(m_state->mutex);
			const State& s = *m_state;
			m_state->drained.wait(lock, [&] { return (s.items.empty() && !s.busy) || !s.workerRunning; });
		}

		/// Whether the caller is the worker thread.
		bool onWorkerThread() const { return m_workerId == std::this_thread::get_id(); }

		int capacity() const
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			return m_state->capacity;
		}
		/// Items waiting (not counting the one in process).
		std::size_t waiting() const
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			return m_state->items.size();
		}
		/// Whether the worker ended on an exception.
		bool hasFailed() const
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			return m_state->failed;
		}

	private:
		struct Item
		{
			TimestampedPayload<T> payload;
			std::shared_ptr<std::promise<void>> done;
		};

		/// Everything the worker uses, shared with it so that a worker left to end on its own
		/// (destructor on the worker) never touches a destroyed queue.
		struct State
		{
			State(BackgroundThreadConsumer<T>* c, int cap) : consumer(c), capacity(cap) {}

			BackgroundThreadConsumer<T>* const consumer;
			std::mutex mutex;
			/// Wakes the worker.
			std::condition_variable condition;
			/// Wakes `waitUntilEmpty`.
			std::condition_variable drained;
			std::deque<Item> items;
			int capacity;
			bool busy = false;
			bool stopRequested = false;
			bool workerRunning = false;
			bool workerEnded = false;
			bool failed = false;
		};

		/// Appends `item` with a new completion after dropping the oldest waiting items (their
		/// completions set, `dropped` counting them) so that at most `capacity` wait; mutex held.
		static std::shared_ptr<std::promise<void>> append(State& s, TimestampedPayload<T> item, int& dropped)
		{
			while (s.items.size() >= std::size_t(s.capacity))
			{
				s.items.front().done->set_value();
				s.items.pop_front();
				++dropped;
			}
			auto done = std::make_shared<std::promise<void>>();
			s.items.push_back(Item{std::move(item), done});
			return done;
		}

		void requestStop()
		{
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				m_state->stopRequested = true;
			}
			m_state->condition.notify_all();
		}

		static void run(std::shared_ptr<State> state, bool withGlContext) noexcept
		{
			State& s = *state;
			std::unique_ptr<GL::Context> context;
			if (withGlContext)
			{
				try
				{
					context = GL::ContextManager::get().createContext();
				}
				catch (const std::exception& e)
				{
					Log::write(Log::Warning, kLogCategory, "The processing thread has no GL context: {}", e.what());
				}
			}
			std::shared_ptr<std::promise<void>> current;
			bool failed = false;
			try
			{
				std::unique_lock<std::mutex> lock(s.mutex);
				for (;;)
				{
					s.condition.wait(lock, [&] { return !s.items.empty() || s.stopRequested; });
					if (s.stopRequested)
						break;
					Item item = std::move(s.items.front());
					s.items.pop_front();
					s.busy = true;
					current = item.done;
					lock.unlock();

					s.consumer->process(std::move(item.payload));
					std::exchange(current, nullptr)->set_value();
					if (context)
						GL::flush();

					lock.lock();
					s.busy = false;
					s.drained.notify_all();
				}
			}
			catch (const std::exception& e)
			{
				Log::write(Log::Error, kLogCategory,
				           "An unexpected exception occurred while running the processing thread: {}", e.what());
				failed = true;
			}
			catch (...)
			{
				Log::write(Log::Error, kLogCategory, "An unexpected exception occurred while running the processing thread.");
				failed = true;
			}
			finish(s, current, failed);
			// Last: payloads released above may delete GL objects in this context.
			context.reset();
		}

		/// Releases every waiter (the item in process, the items still queued) and marks the
		/// worker as ended; the queued payloads are released here, outside the mutex.
		static void finish(State& s, const std::shared_ptr<std::promise<void>>& current, bool failed) noexcept
		{
			if (current)
				current->set_value();
			std::deque<Item> discarded;
			{
				std::lock_guard<std::mutex> lock(s.mutex);
				s.failed = failed;
				s.busy = false;
				s.workerEnded = true;
				s.workerRunning = false;
				discarded.swap(s.items);
			}
			for (Item& item : discarded)
				item.done->set_value();
			discarded.clear();
			s.drained.notify_all();
		}

		std::shared_ptr<State> m_state;
		/// Guards m_thread against concurrent stops; never taken by the worker.
		std::mutex m_threadMutex;
		std::thread m_thread;
		/// Written once by `start`, before the worker can call anything.
		std::thread::id m_workerId;
		bool m_started = false;
	};
}
