#pragma once

namespace Velquari::GL
{
	/// Bits of `memoryBarrier` (the GL_*_BARRIER_BIT values).
	namespace Barrier
	{
		constexpr unsigned int ShaderImageAccess = 0x00000020;
		constexpr unsigned int TextureFetch = 0x00000008;
		constexpr unsigned int TextureUpdate = 0x00000100;
		constexpr unsigned int ShaderStorage = 0x00002000;
		constexpr unsigned int All = 0xFFFFFFFF;
	}

	/// Image-unit access of `Program::bindImage` (GL_READ_ONLY, GL_WRITE_ONLY, GL_READ_WRITE).
	namespace Access
	{
		constexpr unsigned int ReadOnly = 0x88B8;
		constexpr unsigned int WriteOnly = 0x88B9;
		constexpr unsigned int ReadWrite = 0x88BA;
	}

	// Each of these acts on the context current on the calling thread and throws std::logic_error
	// when the thread has none.

	/// glMemoryBarrier: orders the incoherent writes of shaders (image stores, buffer writes)
	/// before the later accesses that `bits` name.
	void memoryBarrier(unsigned int bits);
	/// glFlush: hands the queued commands to the driver, so that fences inserted before it
	/// signal even when no one waits in this context.
	void flush();
	/// glFinish: returns once every queued command has completed.
	void finish();
}
