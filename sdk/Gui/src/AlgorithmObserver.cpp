#include <velquari/Gui/AlgorithmObserver.h>

#include <velquari/Core/Parameter.h>
#include <velquari/Gui/QtHelpers.h>
#include <velquari/Lib/Algorithm.h>

#include <QtCore/QObject>
#include <QtCore/QThread>

#include <mutex>
#include <string>

namespace Velquari
{
	/// What the callbacks on other threads share with the observer: the receiver while it lives
	/// and the algorithm while it lives, both cleared under the mutex.
	struct AlgorithmObserver::Relay
	{
		void notify()
		{
			std::unique_lock<std::mutex> lock(mutex);
			if (!receiver)
				return;
			if (QThread::currentThread() != receiver->thread())
			{
				// Queued: the lock keeps the receiver alive until the call is posted.
				QtHelpers::invokeOnGuiThread(receiver, member.c_str());
				return;
			}
			// On the receiver's own thread, which alone destroys it: called at once, without the
			// lock, which the receiver's slot may take through `algorithm()`.
			QObject* target = receiver;
			const std::string name = member;
			lock.unlock();
			QtHelpers::invokeOnGuiThread(target, name.c_str());
		}

		mutable std::mutex mutex;
		QObject* receiver = nullptr;
		std::string member;
		Algorithm* algorithm = nullptr;
	};

	AlgorithmObserver::AlgorithmObserver(Algorithm* algorithm, QObject* receiver, const char* member)
	    : m_relay(std::make_shared<Relay>())
	{
		m_relay->receiver = receiver;
		m_relay->member = member;
		m_relay->algorithm = algorithm;
		if (!algorithm)
			return;
		const std::shared_ptr<Relay> relay = m_relay;
		for (ParameterBase* parameter : algorithm->parameters())
			m_callbacks.emplace_back(parameter, parameter->onChanged([relay] { relay->notify(); }));
		m_destroyedConnection = algorithm->destroyedSignal.connect([relay] {
			{
				std::lock_guard<std::mutex> lock(relay->mutex);
				relay->algorithm = nullptr;
			}
			relay->notify();
		});
	}

	AlgorithmObserver::~AlgorithmObserver()
	{
		{
			std::lock_guard<std::mutex> lock(m_relay->mutex);
			m_relay->receiver = nullptr;
		}
		// Not under the relay's mutex: the destruction signal's slot takes it.
		if (m_destroyedConnection)
			m_destroyedConnection->disconnect();
		if (!algorithm())
			return;  // its parameters are gone with it
		for (const auto& [parameter, handle] : m_callbacks)
			parameter->removeOnChanged(handle);
	}

	Algorithm* AlgorithmObserver::algorithm() const
	{
		std::lock_guard<std::mutex> lock(m_relay->mutex);
		return m_relay->algorithm;
	}
}
