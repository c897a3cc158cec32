/*
 * Tests SyncObject, a fence placed in the command stream when the object is constructed. It checks
 * client waits with and without a timeout, polling with isSignaled, server waits and move
 * semantics. It also checks that another context on another thread can wait on the fence.
 */
#include <velquari/GL/Functions.h>
#include <velquari/GL/SyncObject.h>

#include "GlTest.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace Velquari::GL;
using Velquari::GL::Testing::exceptionMessage;
using Velquari::GL::Testing::GlTest;

using SyncObjectTest = GlTest;

TEST_F(SyncObjectTest, AFenceSignalsOnceTheCommandsBeforeItHaveRun)
{
	SyncObject fence;
	EXPECT_TRUE(fence.isValid());
	EXPECT_TRUE(fence.wait());
	EXPECT_TRUE(fence.isSignaled());
	// A zero timeout only polls, which succeeds because the fence has already signalled.
	EXPECT_TRUE(fence.wait(std::chrono::nanoseconds(0)));
	EXPECT_NO_THROW(fence.waitServer());
}

TEST_F(SyncObjectTest, AFinishedFenceIsSignaledWithoutWaiting)
{
	SyncObject fence;
	// finish() completes every command before returning, so the fence is signalled without any
	// wait.
	finish();
	EXPECT_TRUE(fence.isSignaled());
}

TEST_F(SyncObjectTest, MovingHandsTheFenceOverAndTheSourceRefusesWork)
{
	SyncObject a;
	SyncObject b(std::move(a));
	// A moved-from object is invalid, and each operation on it throws logic_error.
	EXPECT_FALSE(a.isValid());
	EXPECT_TRUE(b.isValid());
	EXPECT_EQ(exceptionMessage<std::logic_error>([&] { a.wait(); }), "GL::SyncObject::wait: the object was moved from");
	EXPECT_EQ(exceptionMessage<std::logic_error>([&] { a.waitServer(); }),
	          "GL::SyncObject::waitServer: the object was moved from");
	EXPECT_EQ(exceptionMessage<std::logic_error>([&] { (void)a.isSignaled(); }),
	          "GL::SyncObject::isSignaled: the object was moved from");

	SyncObject c;
	c = std::move(b);
	EXPECT_TRUE(c.isValid());
	EXPECT_FALSE(b.isValid());
	EXPECT_TRUE(c.wait());
	// Assigning a fresh SyncObject makes the moved-from object usable again.
	a = SyncObject();
	EXPECT_TRUE(a.wait());
}

TEST_F(SyncObjectTest, AWaitInAnotherContextSeesTheFence)
{
	SyncObject fence;
	// The fence command is flushed before the other thread waits on it.
	flush();
	bool signalled = false;
	std::thread([&] {
		// The worker thread needs a context of its own to make GL calls.
		auto context = ContextManager::get().createContext();
		// The 30-second bound keeps a broken fence from hanging the test.
		signalled = fence.wait(std::chrono::seconds(30));
		fence.waitServer();
		finish();
	}).join();
	EXPECT_TRUE(signalled);
}
