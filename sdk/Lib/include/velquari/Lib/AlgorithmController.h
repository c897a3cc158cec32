#pragma once

#include <string>

namespace Velquari
{
	class Algorithm;

	/// The GUI side of an algorithm, as the host's registry hands it out. The widgets come with the
	/// host's Qt layer (VelquariGui), whose controllers derive from this interface too.
	class AlgorithmController
	{
	public:
		explicit AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}
		virtual ~AlgorithmController() = default;
		virtual std::string title() const { return {}; }
		/// Called by the host once after construction, on the GUI thread.
		virtual void init() {}
		Algorithm* algorithm() const { return m_algorithm; }

	private:
		Algorithm* m_algorithm;
	};

	/// Chooses the controller of an algorithm a plug-in created.
	class AlgorithmControllerFactory
	{
	public:
		explicit AlgorithmControllerFactory(std::string name) : m_name(std::move(name)) {}
		virtual ~AlgorithmControllerFactory() = default;
		const std::string& name() const { return m_name; }
		/// A new controller owned by the caller, or null.
		virtual AlgorithmController* createController(Algorithm* algorithm) const = 0;

	private:
		std::string m_name;
	};
}
