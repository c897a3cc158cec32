/*
 * Tests the OpenGL context layer: a surfaceless 4.5 core context, the main context being current
 * on one thread at a time, per-thread contexts that share GL objects, ScopedContext restoring a
 * thread's own context, runWithOpenGL reusing or creating a context, the error every GL call
 * raises with no context current, and GL objects destroyed on a context-less thread still being
 * deleted. Most tests run their body on a fresh std::thread so they start with no context current.
 * fill writes an Int32 ramp on the GPU and ramp builds the same ramp on the host, so downloads
 * compare pixel for pixel.
 */
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>
#include <velquari/GL/SyncObject.h>

#include "GlTest.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Velquari;
using namespace Velquari::GL;
using Velquari::GL::Testing::exceptionMessage;

namespace
{
	// Each context-less GL entry point's message ends with this text, after the entry point's
	// name, e.g. "GL::flush".
	const char* const noContextSuffix = ": no OpenGL context is current on this thread; make one current with "
	                                    "GL::ContextManager::createContext, GL::ScopedContext or GL::runWithOpenGL";

	/// Each invocation writes `u_value` + its x into the R32I image.
	const char* const fillShader = R"glsl(
#version 450 core
layout(local_size_x = 8, local_size_y = 8) in;
layout(r32i) uniform writeonly iimage2D u_out;
uniform int u_value;
void main()
{
	ivec2 p = ivec2(gl_GlobalInvocationID.xy);
	if (any(greaterThanEqual(p, imageSize(u_out))))
		return;
	imageStore(u_out, p, ivec4(u_value + p.x));
}
)glsl";

	// Host reference for fill: pixel (x, y) holds offset + x, e.g. ramp(3, 2, 7) gives 7 8 9 on
	// both rows.
	std::unique_ptr<TypedImage<std::int32_t>> ramp(int width, int height, int offset)
	{
		auto image = std::make_unique<TypedImage<std::int32_t>>(ImageDescriptor(PixelType::Int32, width, height));
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				image->at(x, y) = offset + x;
		return image;
	}

	/// Fills `image` with a ramp starting at `value` on the GPU.
	void fill(Image& image, int value)
	{
		// Compiled on each call in whatever context is current; with none, createCompute throws
		// (see GlOperationsWithoutAContextFailClearly).
		auto program = Program::createCompute(fillShader);
		program->setArgument("u_value", value);
		program->bindImage("u_out", image, Access::WriteOnly);
		// Rounds up to whole 8x8 groups: width 19 gives (19 + 7) / 8 = 3 groups, 24 columns; the
		// shader's imageSize check skips the 5 extra.
		program->dispatchCompute((image.descriptor().width + 7) / 8, (image.descriptor().height + 7) / 8);
		program->unbindImages();
		// Makes the image writes visible to later reads such as download or another program.
		memoryBarrier(Barrier::All);
	}
}

TEST(ContextManager, MakesASurfacelessOpenGl45CoreContext)
{
	VELQUARI_REQUIRE_GL();
	ScopedContext scoped;
	EXPECT_TRUE(ContextManager::hasCurrent());
	EXPECT_TRUE(scoped.context().isCurrent());
	EXPECT_TRUE(ContextManager::get().isSurfaceless());
	GLint major = 0;
	GLint minor = 0;
	GLint profile = 0;
	glGetIntegerv(GL_MAJOR_VERSION, &major);
	glGetIntegerv(GL_MINOR_VERSION, &minor);
	glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
	// Version as one number: 4.6 gives 46 and passes, 3.3 gives 33 and fails.
	EXPECT_GE(major * 10 + minor, 45);
	EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
}

TEST(ContextManager, TheMainContextIsCurrentOnOneThreadAtATime)
{
	VELQUARI_REQUIRE_GL();
	Context& main = ContextManager::get().mainContext();
	// The two promises order the steps: made after the owner's makeCurrent, checked after this
	// thread's refused attempt, so the owner holds the context throughout.
	std::promise<void> made;
	std::promise<void> checked;
	std::thread owner([&] {
		main.makeCurrent();
		EXPECT_TRUE(main.isCurrent());
		made.set_value();
		checked.get_future().wait();
		main.doneCurrent();
		EXPECT_FALSE(ContextManager::hasCurrent());
	});
	made.get_future().wait();
	EXPECT_FALSE(main.isCurrent());
	// While another thread owns it, making the main context current here throws with the EGL error
	// named.
	EXPECT_EQ(exceptionMessage<std::runtime_error>([&] { main.makeCurrent(); }),
	          "GL::ContextManager: eglMakeCurrent failed with EGL_BAD_ACCESS (0x3002)");
	checked.set_value();
	owner.join();
	// Released by its owner, it can move to this thread.
	main.makeCurrent();
	EXPECT_TRUE(main.isCurrent());
	main.doneCurrent();
	EXPECT_FALSE(ContextManager::hasCurrent());
}

TEST(ContextManager, CreateContextMakesItCurrentAndItsDestructionReleasesIt)
{
	VELQUARI_REQUIRE_GL();
	std::thread([] {
		EXPECT_FALSE(ContextManager::hasCurrent());
		{
			auto context = ContextManager::get().createContext();
			EXPECT_TRUE(context->isCurrent());
			EXPECT_TRUE(ContextManager::hasCurrent());
		}
		EXPECT_FALSE(ContextManager::hasCurrent());
		// Unlike createContext, a shared context is returned without being made current.
		auto idle = ContextManager::get().createSharedContext();
		EXPECT_FALSE(idle->isCurrent());
		EXPECT_FALSE(ContextManager::hasCurrent());
	}).join();
}

TEST(ContextManager, ScopedContextRestoresTheThreadsContext)
{
	VELQUARI_REQUIRE_GL();
	std::thread([] {
		auto own = ContextManager::get().createContext();
		{
			// Switches to its own context for the scope and puts own back when destroyed.
			ScopedContext scoped;
			EXPECT_TRUE(scoped.context().isCurrent());
			EXPECT_FALSE(own->isCurrent());
		}
		EXPECT_TRUE(own->isCurrent());
	}).join();
}

TEST(ContextManager, ContextsOnManyThreadsAtOnceShareObjects)
{
	VELQUARI_REQUIRE_GL();
	constexpr int threads = 6;
	constexpr int width = 19;
	constexpr int height = 11;

	// A texture written on this thread, read by every other thread after a fence.
	ScopedContext scoped;
	Image shared(ImageDescriptor(PixelType::Int32, width, height));
	fill(shared, 1000);
	SyncObject fence;
	// The fence is flushed so waits on it from other contexts can see it signalled.
	flush();

	std::atomic<int> ready{0};
	std::vector<std::thread> workers;
	std::vector<std::unique_ptr<MemImage>> own(threads);
	std::vector<std::unique_ptr<MemImage>> seen(threads);
	for (int t = 0; t < threads; ++t)
		workers.emplace_back([&, t] {
			++ready;
			// Every worker spins here until all six have started, so the contexts are created and
			// used concurrently.
			while (ready < threads)
				std::this_thread::yield();
			auto context = ContextManager::get().createContext();
			Image image(ImageDescriptor(PixelType::Int32, width, height));
			// A distinct offset per thread, 100 * t, so a mix-up between threads' images shows in
			// the comparison.
			fill(image, 100 * t);
			own[t] = image.download();
			fence.wait();
			// Read only after the fence, so the writes made on the test thread are complete.
			seen[t] = shared.download();
		});
	for (auto& worker : workers)
		worker.join();

	for (int t = 0; t < threads; ++t)
	{
		ASSERT_TRUE(own[t] && seen[t]) << "thread " << t;
		EXPECT_EQ(*own[t], *ramp(width, height, 100 * t)) << "thread " << t;
		EXPECT_EQ(*seen[t], *ramp(width, height, 1000)) << "thread " << t;
	}
}

TEST(ContextManager, ATextureMadeOnOneThreadIsReadOnAnotherAfterAFence)
{
	VELQUARI_REQUIRE_GL();
	std::promise<std::pair<std::shared_ptr<Image>, std::shared_ptr<SyncObject>>> handOver;
	std::thread writer([&] {
		auto context = ContextManager::get().createContext();
		auto image = std::make_shared<Image>(ImageDescriptor(PixelType::Int32, 300, 200));
		fill(*image, 7);
		auto fence = std::make_shared<SyncObject>();
		flush();
		handOver.set_value({image, fence});
		// The writer's context goes away before the reader looks: shared objects outlive it.
	});
	auto [image, fence] = handOver.get_future().get();
	writer.join();
	// The reader holds its own copies and drops them while its context is current; the objects
	// live on until the test thread's copies go below.
	std::thread reader([image = image, fence = fence]() mutable {
		auto context = ContextManager::get().createContext();
		// Waits up to 30 seconds; a timeout fails the check instead of hanging.
		EXPECT_TRUE(fence->wait(std::chrono::seconds(30)));
		EXPECT_EQ(*image->download(), *ramp(300, 200, 7));
		fence.reset();
		image.reset();
	});
	reader.join();
	fence.reset();
	image.reset();
}

TEST(RunWithOpenGL, UsesTheThreadsContextWhenOneIsCurrent)
{
	VELQUARI_REQUIRE_GL();
	std::thread([] {
		auto context = ContextManager::get().createContext();
		void* seen = nullptr;
		// seen is set only if the thread's own context is still current inside the callable,
		// showing runWithOpenGL did not switch contexts.
		runWithOpenGL([&] { seen = context->isCurrent() ? context.get() : nullptr; });
		EXPECT_EQ(seen, context.get());
		EXPECT_TRUE(context->isCurrent());
	}).join();
}

TEST(RunWithOpenGL, MakesATemporaryContextWhoseResultsOtherContextsSee)
{
	VELQUARI_REQUIRE_GL();
	std::unique_ptr<Image> image;
	std::thread([&] {
		runWithOpenGL([&] {
			EXPECT_TRUE(ContextManager::hasCurrent());
			image = std::make_unique<Image>(ImageDescriptor(PixelType::Int32, 40, 30));
			fill(*image, 3);
		});
		EXPECT_FALSE(ContextManager::hasCurrent());
	}).join();
	ScopedContext scoped;
	// The image made in the temporary context is read here in another context, so its contents and
	// texture survive that context.
	EXPECT_EQ(*image->download(), *ramp(40, 30, 3));
}

TEST(RunWithOpenGL, AnExceptionPropagatesAndTheTemporaryContextIsGone)
{
	VELQUARI_REQUIRE_GL();
	std::thread([] {
		// The callable's exception leaves runWithOpenGL unchanged, and the temporary context is
		// released on that path too.
		EXPECT_EQ(exceptionMessage<std::logic_error>([] { runWithOpenGL([] { throw std::logic_error("inner"); }); }),
		          "inner");
		EXPECT_FALSE(ContextManager::hasCurrent());
	}).join();
}

TEST(ContextManager, GlOperationsWithoutAContextFailClearly)
{
	VELQUARI_REQUIRE_GL();
	// A fresh thread has no context current, so each call below must throw a logic_error naming
	// itself.
	std::thread([] {
		EXPECT_EQ(exceptionMessage<std::logic_error>([] { flush(); }), std::string("GL::flush") + noContextSuffix);
		EXPECT_EQ(exceptionMessage<std::logic_error>([] { memoryBarrier(Barrier::All); }),
		          std::string("GL::memoryBarrier") + noContextSuffix);
		EXPECT_EQ(exceptionMessage<std::logic_error>([] { SyncObject sync; }),
		          std::string("GL::SyncObject") + noContextSuffix);
		EXPECT_EQ(exceptionMessage<std::logic_error>([] { Image image(ImageDescriptor(PixelType::Float, 2, 2)); }),
		          std::string("GL::Image") + noContextSuffix);
		EXPECT_EQ(exceptionMessage<std::logic_error>([] { Program::createCompute(fillShader); }),
		          std::string("GL::Program") + noContextSuffix);
	}).join();
}

TEST(ContextManager, ObjectsDestroyedOnAThreadWithoutContextAreDeleted)
{
	VELQUARI_REQUIRE_GL();
	ScopedContext scoped;
	auto image = std::make_unique<Image>(ImageDescriptor(PixelType::Float, 8, 8));
	auto program = Program::createCompute(fillShader);
	auto sync = std::make_unique<SyncObject>();
	// Ids are kept to query after the objects are gone; finish waits for all GL work before they
	// are destroyed.
	const GLuint texture = image->id();
	const GLuint programId = program->id();
	finish();
	std::thread([&] {
		image.reset();
		program.reset();
		sync.reset();
		EXPECT_FALSE(ContextManager::hasCurrent());
	}).join();
	// Queried in the still current scoped context: the other thread's destruction, with no
	// context, must have deleted them.
	EXPECT_FALSE(glIsTexture(texture));
	EXPECT_FALSE(glIsProgram(programId));
}
