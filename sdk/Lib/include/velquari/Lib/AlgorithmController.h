#pragma once

#include <string>

namespace Velquari
{
	class Algorithm;

	/// The GUI side of an algorithm. Ours has no widgets: the host tool is a command line.
	class AlgorithmController
	{
	public:
		explicit AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}
		virtual ~AlgorithmController() = default;
		virtual std::string title() const { return {}; }
		virtual void init() {}
		Algorithm* algorithm() const { return m_algorithm; }

	private:
		Algorithm* m_algorithm;
	};

	/// The host's generic parameter editor.
	class DefaultAlgorithmController : public AlgorithmController
	{
	public:
		DefaultAlgorithmController(Algorithm* algorithm, std::string title, bool showProgress, bool showCompute)
		    : AlgorithmController(algorithm), m_title(std::move(title)), m_showProgress(showProgress), m_showCompute(showCompute)
		{
		}
		std::string title() const override { return m_title; }
		/// Re-configure the algorithm on every edit.
		void setConfigureOnChanged(bool on) { m_configureOnChanged = on; }
		bool configureOnChanged() const { return m_configureOnChanged; }
		bool showProgress() const { return m_showProgress; }
		bool showCompute() const { return m_showCompute; }

	private:
		std::string m_title;
		bool m_showProgress;
		bool m_showCompute;
		bool m_configureOnChanged = false;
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
