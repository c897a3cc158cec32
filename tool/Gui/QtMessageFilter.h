#pragma once

namespace Velquari::Tool
{
	/// Installs, for the life of the process, a Qt message handler that drops the notices Qt gives
	/// on every run without a desktop session and that ask nothing of the user (no XDG_RUNTIME_DIR,
	/// so Qt makes its own runtime folder; the offscreen platform not passing size hints on) and
	/// hands every other message to Qt's own handler.
	void filterRoutineQtMessages();
}
