#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velquari
{
	/// Progress reporting and cancellation of long work.
	class Progress
	{
	public:
		class Task
		{
		public:
			Task(std::string name, int steps, Progress* owner) : m_name(std::move(name)), m_steps(steps), m_owner(owner) {}
			const std::string& name() const { return m_name; }
			int steps() const { return m_steps; }
			int currentStep() const { return m_current; }
			void setCurrentStep(int step);
			void incrementStep(int by = 1) { setCurrentStep(m_current + by); }
			bool wasCanceled() const;

		private:
			std::string m_name;
			int m_steps;
			std::atomic<int> m_current{0};
			Progress* m_owner;
		};

		/// `onUpdate` (optional) is called with the task after each step change, one call at a
		/// time, on the thread that stepped the task; it must not step a task itself.
		explicit Progress(std::function<void(const Task&)> onUpdate = {}) : m_onUpdate(std::move(onUpdate)) {}
		virtual ~Progress() = default;

		/// A new task, owned by the progress object and valid while it lives.
		Task* addTask(int steps, std::string name);
		void cancel() { m_canceled = true; }
		bool isCanceled() const { return m_canceled; }

	private:
		friend class Task;
		std::function<void(const Task&)> m_onUpdate;
		std::atomic<bool> m_canceled{false};
		std::mutex m_mutex;  ///< guards m_tasks
		std::mutex m_updateMutex;  ///< serialises the calls of m_onUpdate
		std::vector<std::unique_ptr<Task>> m_tasks;
	};
}
