/*
 * Tasks store their current step and forward each update to the owning Progress's callback under
 * its update mutex. addTask builds each task under a second mutex and keeps it, returning a raw
 * pointer to a task that the list owns.
 */
#include <velquari/Lib/Progress.h>

namespace Velquari
{
	void Progress::Task::setCurrentStep(int step)
	{
		m_current.store(step);
		if (!m_owner || !m_owner->m_onUpdate)
			return;
		// One report at a time: the callback need not be thread-safe.
		std::lock_guard<std::mutex> lock(m_owner->m_updateMutex);
		m_owner->m_onUpdate(*this);
	}

	bool Progress::Task::wasCanceled() const
	{
		return m_owner && m_owner->isCanceled();
	}

	Progress::Task* Progress::addTask(int steps, std::string name)
	{
		auto task = std::make_unique<Task>(std::move(name), steps, this);
		std::lock_guard<std::mutex> lock(m_mutex);
		m_tasks.push_back(std::move(task));
		return m_tasks.back().get();
	}
}
