#pragma once

#include <QtCore/QString>

#include <functional>
#include <string>

class QAbstractButton;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QObject;
class QSpinBox;

namespace Velquari::QtHelpers
{
	/// Shows a value in a widget with the widget's signals blocked, so that refreshing a form
	/// from its model runs none of the reactions to user edits. The widget clamps the value to
	/// its range as usual.
	void setSilent(QDoubleSpinBox* box, double value);
	void setSilent(QSpinBox* box, int value);
	/// The checked state.
	void setSilent(QAbstractButton* button, bool checked);
	/// The current index.
	void setSilent(QComboBox* box, int index);

	/// A new widget of type W, child of `parent`, with the object name `name`: how forms are built.
	template <class W, class Parent>
	W* createNamed(Parent* parent, const char* name)
	{
		auto* widget = new W(parent);
		widget->setObjectName(QString::fromUtf8(name));
		return widget;
	}

	/// Makes a group box collapsible: its title gets a check box that shows (checked) or hides
	/// (unchecked) every child widget. The box starts expanded.
	void makeExpandable(QGroupBox* box);

	/// Runs `function` on the thread of `receiver` (for widgets, the GUI thread): at once when
	/// called there, otherwise queued to its event loop, where it is dropped if `receiver` is
	/// destroyed first. For signals that arrive on worker threads.
	void invokeOnGuiThread(QObject* receiver, std::function<void()> function);
	/// The same for a slot or invokable method named `member` (without signature, e.g.
	/// "updateGUI"); false when `receiver` has no such member.
	bool invokeOnGuiThread(QObject* receiver, const char* member);

	/// Runs `action` and logs (level error, in `category`) an exception it throws instead of
	/// letting it pass: Qt's signal delivery must not see exceptions. Returns whether it completed.
	/// The message is "<what> failed: <exception's message>".
	bool runCatching(const std::string& category, const std::string& what, const std::function<void()>& action);
}
