/*
 * Keeps the bookkeeping of signal connections. SignalCore holds slot records in m_records. While
 * an Emission holds its recursive mutex (m_depth > 0), new records wait in m_added and
 * disconnected ones are only flagged, so the records an Emission reaches by index stay in place.
 * settle() merges and purges them once the outermost emission ends. SignalConnection holds a weak
 * pointer to its core plus an id, so its calls do nothing once the core is gone.
 */
#include <velquari/Core/Signal.h>

#include <algorithm>

namespace Velquari
{
	// False when the core is gone or the id is no longer connected, for example on a second call.
	bool SignalConnection::disconnect()
	{
		const auto core = m_core.lock();
		return core && core->disconnect(m_id);
	}

	bool SignalConnection::isConnected() const
	{
		const auto core = m_core.lock();
		return core && core->isConnected(m_id);
	}

	// Does nothing if the core has been destroyed.
	void SignalConnection::setBlocked(bool blocked)
	{
		if (const auto core = m_core.lock())
			core->setConnectionBlocked(m_id, blocked);
	}

	void SignalReceiver::disconnectAllSignals()
	{
		// The list is swapped out under the mutex and disconnected outside it. Connections added
		// meanwhile are kept.
		std::vector<SignalConnectionPtr> connections;
		{
			std::lock_guard<std::mutex> lock(m_connectionsMutex);
			connections.swap(m_connections);
		}
		for (const auto& connection : connections)
			connection->disconnect();
	}

	namespace detail
	{
		// Ids come from a rising counter. A record that waits in m_added lies beyond the
		// Emission's m_count, so the running emission does not call it.
		SignalConnectionPtr SignalCore::add(std::unique_ptr<SlotRecord> record)
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			record->id = m_nextId++;
			const int id = record->id;
			// Holding the mutex with an emission running means this thread is the emitter.
			(m_depth > 0 ? m_added : m_records).push_back(std::move(record));
			return std::make_shared<SignalConnection>(weak_from_this(), id);
		}

		// Searches both lists and skips flagged records, so a disconnected id reads as absent.
		// Callers hold m_mutex.
		SlotRecord* SignalCore::find(int id) const
		{
			for (const auto* list : {&m_records, &m_added})
				for (const auto& r : *list)
					if (r->id == id && r->connected)
						return r.get();
			return nullptr;
		}

		bool SignalCore::disconnect(int id)
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			SlotRecord* record = find(id);
			if (!record)
				return false;
			// During an emission, the record is only flagged and stays in memory until settle, so
			// pointers from acquire remain valid.
			record->connected = false;
			if (m_depth == 0)
				settle();
			return true;
		}

		void SignalCore::disconnectAll()
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			for (const auto* list : {&m_records, &m_added})
				for (const auto& r : *list)
					r->connected = false;
			if (m_depth == 0)
				settle();
		}

		bool SignalCore::isConnected(int id) const
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			return find(id) != nullptr;
		}

		bool SignalCore::setConnectionBlocked(int id, bool blocked)
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			SlotRecord* record = find(id);
			if (record)
				record->blocked = blocked;
			return record != nullptr;
		}

		void SignalCore::setBlocked(bool blocked)
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			m_blocked = blocked;
		}

		bool SignalCore::isBlocked() const
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			return m_blocked;
		}

		int SignalCore::connectionCount() const
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			int n = 0;
			// Flagged records count as zero; each connected record adds one.
			for (const auto* list : {&m_records, &m_added})
				for (const auto& r : *list)
					n += r->connected;
			return n;
		}

		// Runs only at depth 0 with m_mutex held. Pending records go after the existing ones in
		// their order, then flagged records are dropped.
		void SignalCore::settle()
		{
			for (auto& r : m_added)
				m_records.push_back(std::move(r));
			m_added.clear();
			m_records.erase(std::remove_if(m_records.begin(), m_records.end(), [](const auto& r) { return !r->connected; }),
			                m_records.end());
		}

		// The lock is held for the whole emission, so other threads wait, while the recursive
		// mutex lets slots on this thread connect, disconnect or emit again. m_count fixes how
		// many records this emission reaches, and m_enabled captures the blocked state at its
		// start.
		SignalCore::Emission::Emission(SignalCore& core) : m_core(core), m_lock(core.m_mutex)
		{
			m_enabled = !core.m_blocked;
			m_count = core.m_records.size();
			++core.m_depth;
		}

		SignalCore::Emission::~Emission()
		{
			// Only the outermost emission settles, and it does so before the m_lock member
			// releases the mutex.
			if (--m_core.m_depth == 0)
				m_core.settle();
		}

		SlotRecord* SignalCore::Emission::acquire(std::size_t i)
		{
			// m_records does not change size during an emission: additions wait in m_added and
			// removals in settle().
			SlotRecord* record = m_core.m_records[i].get();
			// A record already marked active by an enclosing acquire is skipped, so a nested
			// emission does not re-enter it.
			if (!record->connected || record->blocked || record->active)
				return nullptr;
			record->active = true;
			return record;
		}
	}
}
