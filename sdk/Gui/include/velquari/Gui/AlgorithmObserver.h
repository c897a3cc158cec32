#pragma once

#include <velquari/Core/Signal.h>

#include <memory>
#include <utility>
#include <vector>

class QObject;

namespace Velquari
{
	class Algorithm;
	class ParameterBase;

	/// Lets a widget follow an algorithm that changes on other threads and may be destroyed first:
	/// after every change of one of the algorithm's parameters (on any thread) and once when the
	/// algorithm is destroyed, the slot `member` of `receiver` runs on the receiver's thread (the
	/// GUI thread), queued when the change comes from elsewhere and dropped when the receiver is
	/// gone by then.
	///
	/// From the algorithm's destruction on, `algorithm()` is null. Create, use and destroy the
	/// observer on the receiver's thread; algorithms are destroyed on that thread too.
	class AlgorithmObserver
	{
	public:
		/// Follows the parameters `algorithm` has now (nothing for a null algorithm).
		AlgorithmObserver(Algorithm* algorithm, QObject* receiver, const char* member);
		/// Waits for a call in progress on another thread, then removes the change callbacks
		/// (unless the algorithm is gone).
		~AlgorithmObserver();
		AlgorithmObserver(const AlgorithmObserver&) = delete;
		AlgorithmObserver& operator=(const AlgorithmObserver&) = delete;

		/// The algorithm, or null once it was destroyed.
		Algorithm* algorithm() const;

	private:
		struct Relay;

		std::shared_ptr<Relay> m_relay;
		std::vector<std::pair<ParameterBase*, int>> m_callbacks;
		SignalConnectionPtr m_destroyedConnection;
	};
}
