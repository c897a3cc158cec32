#pragma once

#include <velquari/Lib/DataList.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velquari
{
	class Algorithm;
	class AlgorithmController;
	class AlgorithmControllerFactory;
	class AlgorithmFactory;

	/// The host's registry of the factories of all loaded plug-ins. Thread-safe: stream
	/// executors create algorithms by display name on their worker threads.
	///
	/// No factory runs under the registry's mutex: algorithm and controller constructors take
	/// locks of their own (an executor's controller reads the executor under its mutex, while the
	/// executor's worker creates algorithms here with that mutex held), so the registry's mutex
	/// is always the last lock taken.
	class FactoryRegistry
	{
	public:
		static FactoryRegistry& instance();

		void addAlgorithmFactory(AlgorithmFactory* factory);
		void removeAlgorithmFactory(AlgorithmFactory* factory);
		void addControllerFactory(AlgorithmControllerFactory* factory);
		/// Once it returns, `factory` runs on no other thread and is asked no more (a factory
		/// that removes itself from inside `createController` completes that call).
		void removeControllerFactory(AlgorithmControllerFactory* factory);
		std::vector<AlgorithmFactory*> algorithmFactories() const;

		/// Creates the first registered algorithm whose display name is `displayName` (through its
		/// create function, on the calling thread); null when none matches or it declines.
		std::unique_ptr<Algorithm> createAlgorithmByName(const std::string& displayName, const DataList& data) const;
		/// Creates an algorithm by full id.
		std::unique_ptr<Algorithm> createAlgorithm(const std::string& fullId, const DataList& data) const;
		/// The first controller a registered controller factory creates for `algorithm`, or null.
		std::unique_ptr<AlgorithmController> createController(Algorithm* algorithm) const;

	private:
		mutable std::mutex m_mutex;
		mutable std::condition_variable m_controllerCallEnded;
		std::vector<AlgorithmFactory*> m_algorithmFactories;
		std::vector<AlgorithmControllerFactory*> m_controllerFactories;
		/// The controller factory each `createController` call in progress is running (null
		/// between factories), with its thread; one slot per call, free (no thread) after it.
		mutable std::vector<std::pair<const AlgorithmControllerFactory*, std::thread::id>> m_controllerCalls;
	};
}
