/*
 * Tests the Log front end: filtering against the global level, formatting that happens only when a
 * message is accepted, and the sink interface. It also covers the default standard-error format,
 * delivery from many threads and how a failing sink is contained. LevelScope and LogCapture each
 * change global state for one scope and restore it afterwards, so no test depends on the level or
 * sink another test left behind.
 */
#include <velquari/Core/Log.h>

#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace Velquari;
using Velquari::Testing::LogCapture;

namespace
{
	// A value whose formatting is counted: shows whether a message was built at all.
	struct Counted
	{
		// Static and atomic, so every Counted passed to Log::write, from any thread, shares one
		// count; tests reset it to 0 before use.
		static inline std::atomic<int> formatted{0};
	};

	// Sets the global level for one scope.
	class LevelScope
	{
	public:
		// Saves the current level before replacing it so that the destructor can put it back.
		explicit LevelScope(int level) : m_previous(Log::g_globalLevel) { Log::g_globalLevel = level; }
		~LevelScope() { Log::g_globalLevel = m_previous; }

	private:
		int m_previous;
	};
}

template <>
struct fmt::formatter<Counted> : fmt::formatter<int>
{
	template <class Context>
	auto format(const Counted&, Context& context) const
	{
		// Increments before formatting, so the first message formatted prints 1, which the test
		// then looks for as "value 1".
		return fmt::formatter<int>::format(++Counted::formatted, context);
	}
};

TEST(Log, DefaultLevelIsInfo) { EXPECT_EQ(Log::g_globalLevel, Log::Info); }

TEST(Log, AcceptsLevelsFromTheGlobalLevelUp)
{
	LevelScope scope(Log::Warning);
	// Levels from Warning up are accepted, including 7, which has no name; the category, even an
	// empty one, makes no difference.
	const std::pair<int, bool> cases[] = {{Log::Trace, false}, {Log::Debug, false}, {Log::Info, false},
	                                      {Log::Warning, true}, {Log::Error, true},  {7, true}};
	for (const auto& [level, accepted] : cases)
	{
		EXPECT_EQ(Log::isAccepted(level, "Any"), accepted) << level;
		EXPECT_EQ(Log::isAccepted(level, ""), accepted) << level;
	}
}

TEST(Log, MessagesBelowTheLevelAreNotFormatted)
{
	LogCapture capture;
	LevelScope scope(Log::Warning);
	Counted::formatted = 0;
	// Info and Debug are both below Warning, so neither Counted may be formatted and nothing
	// reaches the capture.
	Log::write(Log::Info, "Cat", "value {}", Counted{});
	Log::write(Log::Debug, "Cat", "value {}", Counted{});
	EXPECT_EQ(Counted::formatted, 0);
	EXPECT_EQ(capture.count(), 0);

	Log::write(Log::Warning, "Cat", "value {}", Counted{});
	EXPECT_EQ(Counted::formatted, 1);
	EXPECT_TRUE(capture.contains(Log::Warning, "Cat", "value 1"));
	EXPECT_EQ(capture.count(), 1);
}

TEST(Log, WritePassesNoFileAndLineMinusOne)
{
	std::vector<std::pair<std::string, int>> locations;
	Log::Sink previous = Log::setSink([&](int, const std::string&, const std::string&, const std::string& file,
	                                      int line) { locations.emplace_back(file, line); });
	// write carries no source location, so the sink receives an empty file and line -1; log passes
	// on the file and line it is given.
	Log::write(Log::Error, "Cat", "plain");
	Log::log(Log::Error, "Cat", "located", "File.cpp", 12);
	Log::setSink(previous);
	EXPECT_EQ(locations, (std::vector<std::pair<std::string, int>>{{"", -1}, {"File.cpp", 12}}));
}

TEST(Log, CaptureRecordsLevelCategoryAndTextAndRestores)
{
	const int levelBefore = Log::g_globalLevel;
	{
		LogCapture capture;
		// While a capture is alive the level is 0, low enough that the Debug message below is
		// recorded.
		EXPECT_EQ(Log::g_globalLevel, 0);
		Log::write(Log::Debug, "Transducer", "{} elements", 128);
		Log::write(Log::Error, "", "empty category");
		EXPECT_TRUE(capture.contains(Log::Debug, "Transducer", "128 elements"));
		EXPECT_FALSE(capture.contains(Log::Info, "Transducer", "128 elements"));
		EXPECT_TRUE(capture.contains(Log::Error, "", "empty category"));
		// count(Warning) is 1 because only the Error message is at Warning or above; the Debug
		// message is not counted.
		EXPECT_EQ(capture.count(Log::Warning), 1);
		capture.clear();
		EXPECT_EQ(capture.count(), 0);
	}
	EXPECT_EQ(Log::g_globalLevel, levelBefore);
	// The previous sink (standard error) is back.
	::testing::internal::CaptureStderr();
	Log::write(Log::Error, "After", "capture");
	EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] After: capture\n");
}

TEST(Log, StandardErrorFormat)
{
	LevelScope scope(Log::Trace);
	const std::pair<int, std::string> levels[] = {
	    {Log::Trace, "TRACE"}, {Log::Debug, "DEBUG"}, {Log::Info, "INFO"}, {Log::Warning, "WARNING"}, {Log::Error, "ERROR"}, {9, "9"}};
	for (const auto& [level, name] : levels)
	{
		::testing::internal::CaptureStderr();
		Log::log(level, "Category", "a message");
		EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[" + name + "] Category: a message\n");
	}
	::testing::internal::CaptureStderr();
	Log::log(Log::Info, "", "no category");
	Log::log(Log::Info, "Cat", "located", "File.cpp", 7);
	// Without a category the colon is left out, and a file and line are appended in parentheses.
	EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[INFO] no category\n[INFO] Cat: located (File.cpp:7)\n");
}

TEST(Log, SetSinkReturnsThePreviousOne)
{
	int first = 0, second = 0;
	Log::Sink original = Log::setSink([&](int, const std::string&, const std::string&, const std::string&, int) { ++first; });
	// original receives the sink that was active before; previous receives the first lambda, so
	// calling it directly reaches the first counter.
	Log::Sink previous = Log::setSink([&](int, const std::string&, const std::string&, const std::string&, int) { ++second; });
	Log::log(Log::Error, "", "x");
	previous(Log::Error, "", "direct", "", -1);
	Log::setSink(original);
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 1);
}

TEST(Log, ConcurrentMessagesAreAllDelivered)
{
	LogCapture capture;
	constexpr int threads = 8, messages = 500;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
		workers.emplace_back([t] {
			for (int m = 0; m < messages; ++m)
				Log::write(Log::Info, "Thread", "{} {}", t, m);
		});
	for (auto& w : workers)
		w.join();
	EXPECT_EQ(capture.count(), threads * messages);
	EXPECT_TRUE(capture.contains(Log::Info, "Thread", "7 499"));
}

TEST(Log, MisbehavingSinksDoNotDeadlockOrThrow)
{
	bool setSinkRefused = false;
	// One sink tries three kinds of misuse, chosen by category: throwing, logging from inside the
	// sink, and replacing the sink while it runs.
	Log::Sink previous = Log::setSink([&](int, const std::string& category, const std::string&, const std::string&, int) {
		if (category == "Throw")
			throw std::runtime_error("sink broke");
		if (category == "Nested")
			Log::log(Log::Info, "Inner", "from the sink");
		if (category == "Replace")
		{
			try
			{
				Log::setSink({});
			}
			catch (const std::logic_error& e)
			{
				// The flag is set only for a logic_error with exactly this text.
				setSinkRefused = std::string(e.what()) == "Log::setSink called from inside a log sink";
			}
		}
	});
	::testing::internal::CaptureStderr();
	EXPECT_NO_THROW(Log::log(Log::Warning, "Throw", "lost?"));
	Log::log(Log::Info, "Nested", "outer");
	Log::log(Log::Info, "Replace", "x");
	const std::string output = ::testing::internal::GetCapturedStderr();
	Log::setSink(previous);
	// The thrown error is reported on standard error and the lost message is written there
	// instead. The nested call also goes straight to standard error rather than back into this
	// sink. The Nested and Replace messages themselves stay with the sink.
	EXPECT_EQ(output, "[ERROR] Log: The log sink failed: sink broke\n"
	                  "[WARNING] Throw: lost?\n"
	                  "[INFO] Inner: from the sink\n");
	EXPECT_TRUE(setSinkRefused);
}
