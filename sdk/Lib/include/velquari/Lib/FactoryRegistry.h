#pragma once

#include <velquari/Lib/DataList.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velquari
{
	class Algorithm;
	class AlgorithmController;
	class AlgorithmControllerFactory;
	class AlgorithmFactory;

	/// The host's registry of the factories of all loaded plug-ins. Thread-safe: stream
	/// executors create algorithms by display name on their worker threads.
	class FactoryRegistry
	{
	public:
		static FactoryRegistry& instance();

		void addAlgorithmFactory(AlgorithmFactory* factory);
		void removeAlgorithmFactory(AlgorithmFactory* factory);
		void addControllerFactory(AlgorithmControllerFactory* factory);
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
		std::vector<AlgorithmFactory*> m_algorithmFactories;
		std::vector<AlgorithmControllerFactory*> m_controllerFactories;
	};
}
