/*
 * Tests CreateStreamIoAlgorithm over ConfiguredStream, a stub stream whose open can fail or throw.
 * The tests check that the algorithm is offered only without input and creates its stream on
 * compute(). They also check how the open/start flags decide the stream's state, and that
 * configuration is held before the stream exists and forwarded to it after. Failures must end in
 * Error status, and the stream can be taken out only once. A live-instance counter in
 * ConfiguredStream shows which streams the algorithm still owns or has freed. Each test starts a
 * Deadline so that a deadlock ends the run.
 */
#include "StreamTestSupport.h"
#include "support/LogCapture.h"

#include <velquari/Core/Properties.h>
#include <velquari/Stream/CreateStreamIoAlgorithm.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velquari;
using namespace Velquari::Testing;

namespace
{
	/// A stream with one persisted key, "rate", whose open can be made to fail or throw.
	class ConfiguredStream : public ImageStream
	{
	public:
		// Raised in the constructor and lowered in the destructor; the tests compare it with the
		// streams they expect alive.
		static inline int instances = 0;
		ConfiguredStream() : ImageStream("Configured") { ++instances; }
		~ConfiguredStream() override
		{
			// The stream is closed before it counts as gone.
			close();
			--instances;
		}

		void configure(const Properties* p) override
		{
			// Null properties leave every field as it was.
			if (!p)
				return;
			p->param("rate", rate);
			p->param("openFails", openFails);
			p->param("openThrows", openThrows);
		}
		void configuration(Properties* p) const override
		{
			// Only rate is written, the single persisted key; openFails and openThrows are read
			// but never reported.
			if (p)
				p->setParam("rate", rate);
		}

		int rate = 1;
		bool openFails = false;
		bool openThrows = false;

	protected:
		// Two failure routes: false is a refused open, a throw an error; FailuresGiveStatusOne
		// shows the algorithm keeps the stream only after the former.
		bool openImpl() override
		{
			if (openThrows)
				throw std::runtime_error("device missing");
			return !openFails;
		}
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkContinuation doWork() override { return WorkContinuation::none(); }
	};

	using Io = CreateStreamIoAlgorithm<ConfiguredStream>;

	// Builds Properties of boolean flags, the form the algorithm's open/start options take here.
	Properties flags(std::initializer_list<std::pair<const char*, bool>> values)
	{
		Properties p;
		for (const auto& [key, value] : values)
			p.setParam(key, value);
		return p;
	}
}

TEST(CreateStreamIoAlgorithm, IsOfferedOnlyWithoutSelection)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	auto set = numberedFrames()(0);
	// Offered for an empty selection only; with a non-null out pointer it also creates an
	// instance, which the caller deletes.
	EXPECT_TRUE(Io::createCompatible(DataList{}, nullptr));
	EXPECT_FALSE(Io::createCompatible(DataList{set.get()}, nullptr));
	Algorithm* created = nullptr;
	EXPECT_TRUE(Io::createCompatible(DataList{}, &created));
	ASSERT_NE(created, nullptr);
	EXPECT_NE(dynamic_cast<Io*>(created), nullptr);
	delete created;
}

TEST(CreateStreamIoAlgorithm, OpensAndStartsAsConfigured)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	struct Case
	{
		const char* name;
		Properties config;
		Stream::State state;
	};
	// Explicit open and start override autoOpen and autoStart; connect false or autoOpen false
	// leave the stream Closed.
	const std::vector<Case> cases = {
	    {"defaults", Properties(), Stream::State::Running},
	    {"autoOpen false, no open", flags({{"autoOpen", false}}), Stream::State::Closed},
	    {"open wins over autoOpen", flags({{"open", true}, {"autoOpen", false}}), Stream::State::Running},
	    {"connect false", flags({{"connect", false}}), Stream::State::Closed},
	    {"open true, autoStart false", flags({{"open", true}, {"autoStart", false}}), Stream::State::Open},
	    {"start wins over autoStart", flags({{"start", true}, {"autoStart", false}}), Stream::State::Running},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A fresh algorithm each case, destroyed at the end of the iteration; that is why the
		// count is back to 0 after the loop.
		Io io;
		io.configure(&c.config);
		io.compute();
		EXPECT_EQ(io.status(), Algorithm::Success);
		ASSERT_NE(io.typedStream(), nullptr);
		EXPECT_EQ(io.typedStream()->currentState(), c.state);
	}
	EXPECT_EQ(ConfiguredStream::instances, 0);
}

TEST(CreateStreamIoAlgorithm, ConfiguresTheStreamAndReportsItsConfiguration)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	Io io;
	Properties config;
	config.setParam("rate", 25);
	config.setParam("start", false);
	io.configure(&config);
	Properties stored;
	io.configuration(&stored);
	// Before compute() there is no stream, so the algorithm reports the configuration it stored.
	EXPECT_EQ(stored.paramText("rate"), "25");  // no stream yet: the stored copy
	io.compute();
	ASSERT_NE(io.typedStream(), nullptr);
	EXPECT_EQ(io.typedStream()->rate, 25);
	Properties later;
	later.setParam("rate", 40);
	io.configure(&later);  // reaches the existing stream at once
	EXPECT_EQ(io.typedStream()->rate, 40);
	Properties written;
	io.configuration(&written);
	EXPECT_EQ(written.paramText("rate"), "40");
	// The algorithm's own start flag is not written back, only the stream's keys.
	EXPECT_FALSE(written.contains("start"));
}

TEST(CreateStreamIoAlgorithm, FailuresGiveStatusOne)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	LogCapture log;
	{
		Io io;
		const Properties config = flags({{"openFails", true}});
		io.configure(&config);
		io.compute();
		EXPECT_EQ(io.status(), Algorithm::Error);
		// A refused open keeps the stream. The throwing open below leaves no stream and logs the
		// exception's message.
		EXPECT_NE(io.stream(), nullptr);  // a refused open keeps the stream
	}
	{
		Io io;
		const Properties config = flags({{"openThrows", true}});
		io.configure(&config);
		io.compute();
		EXPECT_EQ(io.status(), Algorithm::Error);
		EXPECT_EQ(io.stream(), nullptr);
		EXPECT_TRUE(log.contains(Log::Error, "CreateStreamIoAlgorithm", "Could not instantiate a new Stream: device missing"));
	}
	EXPECT_EQ(ConfiguredStream::instances, 0);
}

TEST(CreateStreamIoAlgorithm, HandsTheStreamOutOnceAndKeepsItsHandsOffAfterwards)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	std::unique_ptr<Data> taken;
	{
		Io io;
		io.compute();
		ConfiguredStream* first = io.typedStream();
		// takeOutput() hands the stream over once; a second call returns an empty list.
		OwningDataList output = io.takeOutput();
		ASSERT_EQ(output.size(), 1);
		EXPECT_EQ(output.at(0), first);
		EXPECT_TRUE(io.isOutputTaken());
		EXPECT_TRUE(io.takeOutput().empty());
		taken = output.take(0);
		// A second compute() creates a new stream because the first one was taken; hence two live
		// instances.
		io.compute();  // a second stream; the first one stays with the caller
		EXPECT_NE(io.typedStream(), first);
		EXPECT_FALSE(io.isOutputTaken());
		EXPECT_EQ(ConfiguredStream::instances, 2);
	}
	// Destroying the algorithm freed only its own second stream; the taken one lives until the
	// caller resets it.
	EXPECT_EQ(ConfiguredStream::instances, 1);
	taken.reset();
	EXPECT_EQ(ConfiguredStream::instances, 0);
}
