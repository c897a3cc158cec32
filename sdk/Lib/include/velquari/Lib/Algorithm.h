#pragma once

#include <velquari/Core/Configurable.h>
#include <velquari/Core/ParameterOwner.h>
#include <velquari/Core/Signal.h>
#include <velquari/Lib/DataList.h>
#include <velquari/Lib/OwningDataList.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Velquari
{
	class ParameterBase;
	class Progress;

	/// A processing step the host runs: configured from `Properties`, computed, its output taken.
	/// `configure` and `configuration` persist the registered parameters.
	class Algorithm : public Configurable, public ParameterOwner
	{
	public:
		/// Status values the host knows; algorithms may use others (2, 3...).
		enum Status : int
		{
			Unknown = -1,
			Success = 0,
			Error = 1,
			Canceled = 8
		};

		/// Under which id and display name the algorithm was created, and for which data.
		struct FactoryInfo
		{
			std::string id;
			std::string name;
			DataList data;
		};

		Algorithm() = default;
		/// Parameters still registered (held elsewhere than in the algorithm) are detached; then
		/// `destroyedSignal` is emitted.
		~Algorithm() override;
		Algorithm(const Algorithm&) = delete;
		Algorithm& operator=(const Algorithm&) = delete;

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		virtual void compute() = 0;
		/// Hands the output to the caller; empty when there is none.
		virtual OwningDataList takeOutput() { return {}; }
		virtual void setProgress(Progress* progress) { m_progress = progress; }
		/// Thread-safe.
		int status() const { return m_status.load(); }
		virtual bool survivesDataDeletion(const Data*) const { return false; }

		const FactoryInfo& factoryInfo() const { return m_factoryInfo; }
		void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }

		/// Parameters register themselves with their owner on construction and unregister on
		/// destruction; persisted in registration order. Thread-safe; null and repeated
		/// registrations are ignored.
		void registerParameter(ParameterBase* parameter) override;
		void unregisterParameter(ParameterBase* parameter) override;
		std::vector<ParameterBase*> parameters() const;
		/// The registered parameter of that name, or null.
		ParameterBase* parameter(const std::string& name) const;

		/// Emitted by the destructor, on the destroying thread, after the derived parts and their
		/// parameters are gone: receivers only let go of the algorithm (forget pointers, drop
		/// change callbacks without removing them) and call nothing of it.
		Signal<> destroyedSignal;

	protected:
		void setStatus(int status) { m_status.store(status); }

		Progress* m_progress = nullptr;

	private:
		std::atomic<int> m_status{Unknown};
		FactoryInfo m_factoryInfo;
		mutable std::mutex m_parametersMutex;
		std::vector<ParameterBase*> m_parameters;
	};

	/// An algorithm that brings data in (files, streams) rather than processing a selection.
	class IoAlgorithm : public Algorithm
	{
	public:
		/// Applies the host's global settings; ours has none.
		virtual void configureFromGlobalSettings() {}
	};
}
