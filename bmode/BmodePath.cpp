#include "bmode/BmodePath.h"

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Renderer.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Velquari::US::BmodePath
{
	namespace
	{
		constexpr const char* kLogCategory = "BmodePath";
		constexpr const char* kUnknownPath = "{} is \"{}\": expected \"gl\", \"cpu\" or \"auto\"; the path is chosen";

		std::atomic<bool> g_warned{false};
	}

	Path current()
	{
		if (const char* forced = std::getenv(kEnvironmentVariable); forced && *forced && std::strcmp(forced, "auto") != 0)
		{
			if (std::strcmp(forced, "gl") == 0)
				return Path::Gl;
			if (std::strcmp(forced, "cpu") == 0)
				return Path::Cpu;
			if (!g_warned.exchange(true))
				Log::write(Log::Warning, kLogCategory, kUnknownPath, kEnvironmentVariable, forced);
		}
		if (!GL::ContextManager::hasCurrent())
			return Path::Cpu;
		return GL::isSoftwareRenderer() ? Path::Cpu : Path::Gl;
	}
}
