/*
 * Runs an algorithm's compute inside an OpenGL context when the context manager can be obtained;
 * otherwise it logs a warning and computes without one.
 */
#include "ComputeWithOpenGl.h"

#include "Messages.h"

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>

namespace Velquari::Tool
{
	void computeWithOpenGl(Algorithm& algorithm)
	{
		bool haveOpenGl = true;
		try
		{
			// The manager is fetched only as a probe, and its throwing means no context can be
			// made.
			GL::ContextManager::get();
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Warning, "velquari", Messages::noOpenGl, e.what());
			haveOpenGl = false;
		}
		if (haveOpenGl)
			GL::runWithOpenGL([&] { algorithm.compute(); }, true);
		else
			algorithm.compute();
	}
}
