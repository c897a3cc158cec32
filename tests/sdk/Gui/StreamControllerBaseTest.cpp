#include <velquari/Gui/StreamControllerBase.h>

#include "support/Deadline.h"
#include "support/IdleImageStream.h"

#include <velquari/Core/Properties.h>
#include <velquari/Stream/CreateStreamIoAlgorithm.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Velquari;
using Velquari::Testing::Deadline;

namespace
{
	using Io = CreateStreamIoAlgorithm<Testing::IdleImageStream>;

	/// An algorithm that opens its stream without starting it.
	void openOnly(Io& io)
	{
		Properties p;
		p.setParam("open", true);
		p.setParam("start", false);
		io.configure(&p);
	}
}

TEST(StreamControllerBase, InitMakesAndBindsTheAlgorithmsStream)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	Io io;
	openOnly(io);
	StreamControllerBase panel(&io, false);
	EXPECT_EQ(panel.streamAlgorithm(), &io);
	EXPECT_EQ(panel.stream(), nullptr);
	panel.init();
	ASSERT_NE(io.stream(), nullptr);
	EXPECT_EQ(panel.stream(), io.stream());
	EXPECT_EQ(io.stream()->currentState(), Stream::State::Open);

	// The stream going first leaves the panel without one.
	io.resetStream();
	EXPECT_EQ(panel.stream(), nullptr);
	panel.init();  // a new one
	EXPECT_NE(panel.stream(), nullptr);
	EXPECT_EQ(panel.stream(), io.stream());
}

TEST(StreamControllerBase, StartsTheStreamWhenAsked)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	Io io;
	openOnly(io);
	StreamControllerBase panel(&io, true);
	panel.init();
	ASSERT_NE(panel.stream(), nullptr);
	while (!panel.stream()->isRunning())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	panel.stream()->stop();
}

TEST(StreamControllerBase, APanelOutlivingItsAlgorithmAndStreamHoldsNeither)
{
	const Deadline deadline;  // a deadlock ends the program instead of hanging it
	auto io = std::make_unique<Io>();
	openOnly(*io);
	StreamControllerBase panel(io.get(), false);
	panel.init();
	ASSERT_NE(panel.stream(), nullptr);
	io.reset();  // deletes its stream too
	EXPECT_EQ(panel.streamAlgorithm(), nullptr);
	EXPECT_EQ(panel.stream(), nullptr);
	panel.init();  // nothing to bind: AddressSanitizer sees no use of the algorithm
	EXPECT_EQ(panel.stream(), nullptr);
}
