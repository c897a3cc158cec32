/*
 * Tests Progress and its tasks. A Progress holds an optional callback that is invoked with the
 * task on each step change, and addTask hands out tasks that report through it and see its
 * cancellation. The tests cover step counting, cancel reaching every task, a task with no
 * Progress, cancelling from another thread, and callbacks serialised across threads.
 */
#include <velquari/Lib/Progress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Velquari;

TEST(Progress, TasksReportStepsAndSeeCancellation)
{
	std::vector<std::pair<std::string, int>> reports;
	Progress progress([&](const Progress::Task& task) { reports.emplace_back(task.name(), task.currentStep()); });
	Progress::Task* task = progress.addTask(3, "Beamforming");
	EXPECT_EQ(task->name(), "Beamforming");
	EXPECT_EQ(task->steps(), 3);
	task->setCurrentStep(0);
	task->incrementStep();
	task->incrementStep(2);
	EXPECT_EQ(task->currentStep(), 3);
	// setCurrentStep(0) and each incrementStep report once, with the step after the change: 0,
	// then 1, then 1 + 2 = 3.
	EXPECT_EQ(reports, (std::vector<std::pair<std::string, int>>{{"Beamforming", 0}, {"Beamforming", 1}, {"Beamforming", 3}}));

	Progress::Task* second = progress.addTask(1, "Other");
	EXPECT_FALSE(task->wasCanceled());
	EXPECT_FALSE(progress.isCanceled());
	progress.cancel();
	EXPECT_TRUE(progress.isCanceled());
	EXPECT_TRUE(task->wasCanceled());
	EXPECT_TRUE(second->wasCanceled());

	// A task built with no Progress still counts steps, but reports to nothing and is never
	// canceled.
	Progress::Task orphan("alone", 2, nullptr);
	orphan.incrementStep();
	EXPECT_EQ(orphan.currentStep(), 1);
	EXPECT_FALSE(orphan.wasCanceled());
}

TEST(Progress, CancelFromAnotherThreadStopsAWorkLoop)
{
	Progress progress;
	Progress::Task* task = progress.addTask(1000000, "Long");
	std::atomic<bool> started{false};
	std::thread worker([&] {
		while (!task->wasCanceled())
		{
			task->incrementStep();
			started = true;
		}
	});
	// Waits until the worker has stepped at least once, so the step count checked after join is
	// above 0.
	while (!started)
		std::this_thread::yield();
	progress.cancel();
	worker.join();
	EXPECT_GT(task->currentStep(), 0);
}

TEST(Progress, UpdatesFromSeveralThreadsAreSerialised)
{
	int inside = 0;
	int overlaps = 0;
	int calls = 0;
	Progress progress([&](const Progress::Task&) {
		// inside, overlaps and calls are plain ints and stay exact only if callbacks never run at
		// the same time; 4 threads x 500 steps give 2000 calls.
		if (++inside > 1)
			++overlaps;
		++calls;
		--inside;
	});
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&progress] {
			Progress::Task* task = progress.addTask(500, "part");
			for (int i = 0; i < 500; ++i)
				task->incrementStep();
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(overlaps, 0);
	EXPECT_EQ(calls, 2000);
}
