/*
 * Tests ShaderStorageBuffer storage (upload, allocate, download) and binding buffers to named
 * std430 blocks through Program::bindStorageBlock. A compute shader doubles one buffer into
 * another. Errors are checked by their exact messages.
 */
#include "GlTest.h"

#include <velquari/GL/Functions.h>
#include <velquari/GL/Program.h>
#include <velquari/GL/ShaderStorageBuffer.h>

#include <cstdint>
#include <numeric>
#include <vector>

using namespace Velquari::GL;
using Velquari::GL::Testing::GlTest;
using Velquari::GL::Testing::exceptionMessage;

namespace
{
	// Doubles every entry of "values" into "results", one invocation per entry.
	const char* doublingShader = R"(#version 450 core
layout(local_size_x = 8) in;
layout(std430) readonly buffer values { int inputs[]; };
layout(std430) writeonly buffer results { int outputs[]; };
uniform int u_count;
void main()
{
	uint i = gl_GlobalInvocationID.x;
	if (i < uint(u_count))
		outputs[i] = 2 * inputs[i];
}
)";
}

using ShaderStorageBufferTest = GlTest;

TEST_F(ShaderStorageBufferTest, ProgramsReadAndWriteBoundBuffers)
{
	std::vector<std::int32_t> values(37);
	// 37 values, -18 to 18, including negatives so that doubling keeps the sign.
	std::iota(values.begin(), values.end(), -18);
	ShaderStorageBuffer input;
	input.upload(values);
	// size() counts bytes: 37 * 4 = 148.
	EXPECT_EQ(input.size(), values.size() * 4);
	ShaderStorageBuffer output;
	output.allocate(values.size() * 4, nullptr, BufferUsage::DynamicDraw);
	// Filled with 1, so any zeros read afterwards must come from the buffer.
	std::vector<std::int32_t> zeros(values.size(), 1);
	output.download(zeros.data(), zeros.size() * 4);
	EXPECT_EQ(zeros, std::vector<std::int32_t>(values.size(), 0)) << "storage without data is zero-filled";

	auto program = Program::createCompute(doublingShader);
	// Blocks get distinct bindings, and a name bound again keeps its binding.
	const int first = program->bindStorageBlock("values", input);
	const int second = program->bindStorageBlock("results", output);
	EXPECT_NE(first, second);
	EXPECT_EQ(program->bindStorageBlock("values", input), first) << "the same block keeps its binding";
	// 5 groups of 8 make 40 invocations for 37 entries, so the shader needs u_count to skip the
	// last 3.
	program->setArgument("u_count", int(values.size()));
	program->dispatchCompute(5);
	memoryBarrier(Barrier::All);
	// Unbinding comes after the barrier and the dispatch that used the bindings.
	program->unbindStorageBlocks();

	std::vector<std::int32_t> results(values.size());
	output.download(results.data(), results.size() * 4);
	for (std::size_t i = 0; i < values.size(); ++i)
		EXPECT_EQ(results[i], 2 * values[i]) << i;
}

TEST_F(ShaderStorageBufferTest, MisuseIsRefusedWithItsReason)
{
	ShaderStorageBuffer buffer;
	buffer.upload(std::vector<std::int32_t>{1, 2});
	auto program = Program::createCompute(doublingShader);
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { program->bindStorageBlock("missing", buffer); }),
	          "GL::Program::bindStorageBlock: the program has no active shader storage block \"missing\"");
	// 0x1234 is not one of the two usages the message accepts.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { buffer.allocate(4, nullptr, 0x1234); }),
	          "GL::ShaderStorageBuffer::allocate: usage 0x1234 is neither GL_STATIC_DRAW nor GL_DYNAMIC_DRAW");
	std::int32_t three[3];
	// Asking for 3 int32 values, 12 bytes, from two uploaded values, 8 bytes, is refused.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { buffer.download(three, sizeof(three)); }),
	          "GL::ShaderStorageBuffer::download: 12 bytes asked of a buffer of 8 bytes");
	EXPECT_GT(ShaderStorageBuffer::maxBlockSize(), 0u);
}
