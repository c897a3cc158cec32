/*
 * Thin wrappers that require a current context on the calling thread before issuing
 * glMemoryBarrier, glFlush or glFinish.
 */
#include <velquari/GL/Functions.h>

#include "CurrentContext.h"

#include <epoxy/gl.h>

namespace Velquari::GL
{
	void memoryBarrier(unsigned int bits)
	{
		detail::requireCurrentContext("GL::memoryBarrier");
		glMemoryBarrier(bits);
	}

	void flush()
	{
		detail::requireCurrentContext("GL::flush");
		glFlush();
	}

	void finish()
	{
		detail::requireCurrentContext("GL::finish");
		glFinish();
	}
}
