#pragma once

#include "support/Deadline.h"

#include <velquari/GL/ContextManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	/// Why no GL context can be made here; empty when one can.
	inline std::string glUnavailable()
	{
		try
		{
			GL::ContextManager::get();
			return {};
		}
		catch (const std::exception& e)
		{
			return e.what();
		}
	}

	using Velquari::Testing::Deadline;
	using Velquari::Testing::waitFor;

	/// Lets a test hold a worker inside its processing: `enter` (on the worker) announces it and
	/// waits until the test calls `open`.
	class Gate
	{
	public:
		void enter()
		{
			m_entered.set_value();
			m_released.wait();
		}
		void waitUntilEntered() { m_entered.get_future().wait(); }
		void open() { m_release.set_value(); }

	private:
		std::promise<void> m_entered;
		std::promise<void> m_release;
		std::shared_future<void> m_released = m_release.get_future().share();
	};

	/// A log of pushes and takes, kept in one order under one mutex, checked against the
	/// drop-oldest rule: a producer logs each push while holding `mutex()` across the push, the
	/// consumer logs the start and the end of each item's processing. The worker takes an item
	/// somewhere between the end of its previous item and the start of this one.
	class DropOldestLog
	{
	public:
		std::mutex& mutex() { return m_mutex; }
		/// Mutex held by the caller.
		void pushed(std::uint64_t frame) { m_events.push_back({Event::Push, frame}); }
		void started(std::uint64_t frame)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_events.push_back({Event::Start, frame});
		}
		void ended(std::uint64_t frame)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_events.push_back({Event::End, frame});
		}

		/// Replays the log for a queue that keeps at most `capacity` waiting items and drops the
		/// oldest; returns an empty text when it matches: every processed frame was the oldest
		/// waiting one at a moment the worker could have taken it, and nothing else is left.
		std::string check(std::size_t capacity) const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::deque<std::uint64_t> waiting;
			bool idle = true;    // between an end (or the beginning) and the next start
			bool taken = false;  // the next start's frame is taken already
			for (std::size_t e = 0; e < m_events.size(); ++e)
			{
				const Event& event = m_events[e];
				switch (event.type)
				{
					case Event::Push:
					{
						// The worker takes the front as soon as it is the frame it starts next.
						const auto next = nextStart(e);
						if (idle && !taken && next && !waiting.empty() && waiting.front() == *next)
						{
							waiting.pop_front();
							taken = true;
						}
						while (waiting.size() >= capacity)
							waiting.pop_front();
						waiting.push_back(event.frame);
						break;
					}
					case Event::Start:
						if (!taken)
						{
							if (waiting.empty() || waiting.front() != event.frame)
								return "frame " + std::to_string(event.frame) +
								       " was processed though it was not the oldest waiting frame";
							waiting.pop_front();
						}
						taken = false;
						idle = false;
						break;
					case Event::End:
						idle = true;
						break;
				}
			}
			if (!waiting.empty())
				return "frame " + std::to_string(waiting.front()) + " should have been processed";
			return {};
		}

		std::vector<std::uint64_t> processed() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::vector<std::uint64_t> frames;
			for (const auto& e : m_events)
				if (e.type == Event::Start)
					frames.push_back(e.frame);
			return frames;
		}

	private:
		struct Event
		{
			enum Type
			{
				Push,
				Start,
				End
			} type;
			std::uint64_t frame;
		};

		std::optional<std::uint64_t> nextStart(std::size_t e) const
		{
			for (std::size_t j = e + 1; j < m_events.size(); ++j)
				if (m_events[j].type == Event::Start)
					return m_events[j].frame;
			return std::nullopt;
		}

		mutable std::mutex m_mutex;
		std::vector<Event> m_events;
	};
}
