#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace Velquari
{
	/// A bounded first-in-first-out queue between producers and one consumer thread that drops
	/// the oldest waiting items when full: a live consumer always gets the newest data.
	/// Thread-safe; `close` wakes the consumer for good.
	template <class T>
	class DropOldestQueue
	{
	public:
		/// Capacities below 1 act as 1.
		explicit DropOldestQueue(int capacity) : m_capacity(std::max(1, capacity)) {}

		/// Appends `item`, first dropping the oldest items until there is room; returns the number
		/// dropped, or -1 when the queue is closed (the item is not queued).
		int push(T item)
		{
			int dropped = 0;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (m_closed)
					return -1;
				while (m_items.size() >= m_capacity)
				{
					m_items.pop_front();
					++dropped;
				}
				m_items.push_back(std::move(item));
			}
			m_condition.notify_one();
			return dropped;
		}

		/// The oldest item, waiting for one; empty once the queue is closed.
		std::optional<T> pop()
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_condition.wait(lock, [&] { return m_closed || !m_items.empty(); });
			if (m_closed)
				return std::nullopt;
			T item = std::move(m_items.front());
			m_items.pop_front();
			return item;
		}

		/// Drops the oldest items beyond the new capacity (below 1 acts as 1); returns the number
		/// dropped.
		int setCapacity(int capacity)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_capacity = std::size_t(std::max(1, capacity));
			int dropped = 0;
			for (; m_items.size() > m_capacity; ++dropped)
				m_items.pop_front();
			return dropped;
		}

		/// Refuses later pushes, discards what waits and wakes the consumer.
		void close()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_closed = true;
				m_items.clear();
			}
			m_condition.notify_all();
		}

		std::size_t size() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_items.size();
		}
		std::size_t capacity() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_capacity;
		}

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_condition;
		std::deque<T> m_items;
		std::size_t m_capacity;
		bool m_closed = false;
	};
}
