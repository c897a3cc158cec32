#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Velquari
{
	namespace detail
	{
		class SignalCore;
	}

	/// A handle to one connection of a `Signal`; it can be used from any thread and outlives the
	/// signal safely (operations on a connection whose signal is gone do nothing).
	class SignalConnection
	{
	public:
		SignalConnection(std::weak_ptr<detail::SignalCore> core, int id) : m_core(std::move(core)), m_id(id) {}

		/// The connection id, unique within its signal.
		int id() const { return m_id; }
		/// Breaks the connection, with the guarantees of `Signal::disconnect`; returns whether it
		/// was connected.
		bool disconnect();
		bool isConnected() const;
		/// A blocked connection is skipped by emissions until unblocked.
		void setBlocked(bool blocked);

	private:
		std::weak_ptr<detail::SignalCore> m_core;
		int m_id;
	};

	using SignalConnectionPtr = std::shared_ptr<SignalConnection>;

	namespace detail
	{
		/// One connection as the signal keeps it; `Slot` adds the function.
		struct SlotRecord
		{
			virtual ~SlotRecord() = default;
			int id = 0;
			bool connected = true;
			bool blocked = false;
			/// Being served by an emission: a nested emission skips it.
			bool active = false;
		};

		/// The bookkeeping every signal shares, compiled once. All state is guarded by one
		/// recursive mutex, which an emission holds while it calls the slots.
		class SignalCore : public std::enable_shared_from_this<SignalCore>
		{
		public:
			SignalConnectionPtr add(std::unique_ptr<SlotRecord> record);
			bool disconnect(int id);
			void disconnectAll();
			bool isConnected(int id) const;
			bool setConnectionBlocked(int id, bool blocked);
			void setBlocked(bool blocked);
			bool isBlocked() const;
			int connectionCount() const;

			/// One emission: holds the mutex for its lifetime. Connections added meanwhile wait in
			/// a side list; disconnected ones stay in place, marked. Both lists are settled when the
			/// outermost emission ends.
			class Emission
			{
			public:
				explicit Emission(SignalCore& core);
				~Emission();
				Emission(const Emission&) = delete;
				Emission& operator=(const Emission&) = delete;

				/// False when the signal is blocked: nothing is called.
				bool enabled() const { return m_enabled; }
				std::size_t count() const { return m_count; }
				/// Connection i when it is to be called now (connected, not blocked, not already
				/// being served); it is marked as served until `release`.
				SlotRecord* acquire(std::size_t i);
				void release(SlotRecord* record) noexcept { record->active = false; }

			private:
				SignalCore& m_core;
				std::unique_lock<std::recursive_mutex> m_lock;
				bool m_enabled;
				std::size_t m_count;
			};

		private:
			SlotRecord* find(int id) const;
			void settle();

			mutable std::recursive_mutex m_mutex;
			std::vector<std::unique_ptr<SlotRecord>> m_records;
			std::vector<std::unique_ptr<SlotRecord>> m_added;
			int m_nextId = 1;
			int m_depth = 0;
			bool m_blocked = false;
		};
	}

	/// A thread-safe signal: slots are called in connection order, on the emitting thread, with
	/// the signal's own (recursive) mutex held, so emissions of one signal never overlap.
	///
	/// Guarantees:
	/// - A connection made during an emission (from a slot) is first called by the next
	///   outermost emission; a connection broken during an emission is not called again.
	/// - A slot may emit the same signal again (nested emission): every other connection is
	///   called; the connections already being served are skipped, so a slot never re-enters itself.
	/// - `disconnect` from any thread waits for an emission in progress on another thread; once it
	///   returns, the slot is not running there and is never called again. Called from inside an
	///   emission (a slot disconnecting itself or another), it takes effect at once and the
	///   running slot completes.
	/// - Lock order: the signal's mutex comes before every lock its slots take. Never connect or
	///   disconnect while holding a lock that one of the signal's slots takes: the call waits for
	///   the emission, which waits for that lock.
	/// - An exception from a slot ends the emission and reaches the emitter; the signal stays usable.
	/// Destroying the signal disconnects everything (waiting like `disconnect`); it must not be
	/// destroyed from one of its own slots.
	template <class... Args>
	class Signal
	{
	public:
		using Slot = std::function<void(Args...)>;

		Signal() : m_core(std::make_shared<detail::SignalCore>()) {}
		~Signal() { m_core->disconnectAll(); }
		Signal(const Signal&) = delete;
		Signal& operator=(const Signal&) = delete;

		/// Connects `slot` (an empty function is refused: null is returned).
		SignalConnectionPtr connect(Slot slot)
		{
			if (!slot)
				return nullptr;
			auto record = std::make_unique<Record>();
			record->slot = std::move(slot);
			return m_core->add(std::move(record));
		}
		/// Breaks the connection of that id; returns whether it was connected.
		bool disconnect(int id) { return m_core->disconnect(id); }
		void disconnectAll() { m_core->disconnectAll(); }

		/// Calls every connected, unblocked slot in order with copies of `args`.
		void emit(const Args&... args) const
		{
			const std::shared_ptr<detail::SignalCore> core = m_core;
			detail::SignalCore::Emission emission(*core);
			if (!emission.enabled())
				return;
			for (std::size_t i = 0; i < emission.count(); ++i)
			{
				detail::SlotRecord* record = emission.acquire(i);
				if (!record)
					continue;
				struct Release
				{
					detail::SignalCore::Emission& emission;
					detail::SlotRecord* record;
					~Release() { emission.release(record); }
				} release{emission, record};
				static_cast<Record*>(record)->slot(args...);
			}
		}
		void operator()(const Args&... args) const { emit(args...); }

		/// A blocked signal emits nothing.
		void setBlocked(bool blocked) { m_core->setBlocked(blocked); }
		bool isBlocked() const { return m_core->isBlocked(); }
		/// Connections that are connected now (including those waiting for the end of an emission).
		int connectionCount() const { return m_core->connectionCount(); }

	private:
		struct Record : detail::SlotRecord
		{
			Slot slot;
		};

		std::shared_ptr<detail::SignalCore> m_core;
	};

	/// Keeps the connections an object made and breaks them when it is destroyed.
	///
	/// The base destructor runs after the derived members are gone: a class whose slots use its
	/// own members calls `disconnectAllSignals` in its own destructor.
	class SignalReceiver
	{
	public:
		SignalReceiver() = default;
		virtual ~SignalReceiver() { disconnectAllSignals(); }
		SignalReceiver(const SignalReceiver&) = delete;
		SignalReceiver& operator=(const SignalReceiver&) = delete;

	protected:
		/// Connects `slot` to `signal` and keeps the connection.
		template <class... Args, class F>
		SignalConnectionPtr connectSignal(Signal<Args...>& signal, F&& slot)
		{
			SignalConnectionPtr connection = signal.connect(std::forward<F>(slot));
			if (connection)
			{
				std::lock_guard<std::mutex> lock(m_connectionsMutex);
				m_connections.push_back(connection);
			}
			return connection;
		}
		/// Breaks every kept connection (outside the receiver's lock, waiting for emissions).
		void disconnectAllSignals();

	private:
		std::mutex m_connectionsMutex;
		std::vector<SignalConnectionPtr> m_connections;
	};
}
