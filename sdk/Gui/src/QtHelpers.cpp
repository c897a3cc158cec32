#include <velquari/Gui/QtHelpers.h>

#include <velquari/Core/Log.h>

#include <QtCore/QMetaObject>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLayout>
#include <QtWidgets/QSpinBox>

#include <exception>

namespace Velquari::QtHelpers
{
	void setSilent(QDoubleSpinBox* box, double value)
	{
		const QSignalBlocker blocker(box);
		box->setValue(value);
	}

	void setSilent(QSpinBox* box, int value)
	{
		const QSignalBlocker blocker(box);
		box->setValue(value);
	}

	void setSilent(QAbstractButton* button, bool checked)
	{
		const QSignalBlocker blocker(button);
		button->setChecked(checked);
	}

	void setSilent(QComboBox* box, int index)
	{
		const QSignalBlocker blocker(box);
		box->setCurrentIndex(index);
	}

	void makeExpandable(QGroupBox* box)
	{
		box->setCheckable(true);
		box->setChecked(true);
		// Collapsed, the box is its title line alone: flat, without the margins of its layout.
		const QMargins margins = box->layout() ? box->layout()->contentsMargins() : QMargins();
		const bool flat = box->isFlat();
		const int maximumHeight = box->maximumHeight();
		QObject::connect(box, &QGroupBox::toggled, box, [box, margins, flat, maximumHeight](bool expanded) {
			for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
				child->setVisible(expanded);
			box->setFlat(expanded ? flat : true);
			if (QLayout* layout = box->layout())
			{
				layout->setContentsMargins(expanded ? margins : QMargins());
				layout->activate();
			}
			// A layout around the box must not stretch the title line into an empty frame.
			box->setMaximumHeight(expanded ? maximumHeight : box->sizeHint().height());
		});
	}

	void invokeOnGuiThread(QObject* receiver, std::function<void()> function)
	{
		QMetaObject::invokeMethod(receiver, std::move(function), Qt::AutoConnection);
	}

	bool invokeOnGuiThread(QObject* receiver, const char* member)
	{
		return QMetaObject::invokeMethod(receiver, member, Qt::AutoConnection);
	}

	bool runCatching(const std::string& category, const std::string& what, const std::function<void()>& action)
	{
		try
		{
			action();
			return true;
		}
		catch (const std::exception& e)
		{
			Log::write(Log::Error, category, "{} failed: {}", what, e.what());
		}
		catch (...)
		{
			Log::write(Log::Error, category, "{} failed with an unknown exception", what);
		}
		return false;
	}
}
