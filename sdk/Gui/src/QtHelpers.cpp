/*
 * Small widget helpers for forms. The `setSilent` overloads set a value inside a `QSignalBlocker`
 * scope, which restores the widget's previous blocking state afterwards. `makeExpandable` lets a
 * group box's check box hide its children, with an event filter painting the collapsed title.
 * `invokeOnGuiThread` relies on `QMetaObject::invokeMethod` with `Qt::AutoConnection`, which calls
 * directly on the receiver's thread and queues otherwise. `runCatching` turns exceptions into
 * error log entries.
 */
#include <velquari/Gui/QtHelpers.h>

#include <velquari/Core/Log.h>

#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLayout>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QStylePainter>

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

	namespace
	{
		/// Paints a collapsed group box as its check box and title alone: even a flat frame leaves
		/// a line across the box where nothing is.
		class CollapsedTitlePainter : public QObject
		{
		public:
			explicit CollapsedTitlePainter(QGroupBox* box) : QObject(box), m_box(box) {}

			bool eventFilter(QObject* watched, QEvent* event) override
			{
				// Only paint events of its own box while the box is unchecked are taken over;
				// returning true stops the box's own painting.
				if (watched != m_box || event->type() != QEvent::Paint || m_box->isChecked())
					return false;
				QStylePainter painter(m_box);
				QStyleOptionGroupBox option;
				option.initFrom(m_box);
				option.text = m_box->title();
				option.textAlignment = m_box->alignment();
				option.lineWidth = 1;
				option.midLineWidth = 0;
				option.features = QStyleOptionFrame::Flat;
				// The frame subcontrol is left out, so only the check box and, when there is a
				// title, the label are drawn.
				option.subControls = QStyle::SC_GroupBoxCheckBox;
				if (!option.text.isEmpty())
					option.subControls |= QStyle::SC_GroupBoxLabel;
				option.state |= QStyle::State_Off;
				option.textColor =
				    QColor::fromRgba(QRgb(m_box->style()->styleHint(QStyle::SH_GroupBox_TextLabelColor, &option, m_box)));
				painter.drawComplexControl(QStyle::CC_GroupBox, option);
				return true;
			}

		private:
			QGroupBox* m_box;
		};
	}

	void makeExpandable(QGroupBox* box)
	{
		box->installEventFilter(new CollapsedTitlePainter(box));
		box->setCheckable(true);
		box->setChecked(true);
		// Collapsed, the box is its title line alone: flat, without the margins of its layout.
		const QMargins margins = box->layout() ? box->layout()->contentsMargins() : QMargins();
		const bool flat = box->isFlat();
		const int maximumHeight = box->maximumHeight();
		QObject::connect(box, &QGroupBox::toggled, box, [box, margins, flat, maximumHeight](bool expanded) {
			// Only direct child widgets are toggled; deeper widgets follow their parent's
			// visibility, and the filter is a plain QObject, so it is not in the list.
			for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
				child->setVisible(expanded);
			box->setFlat(expanded ? flat : true);
			if (QLayout* layout = box->layout())
			{
				layout->setContentsMargins(expanded ? margins : QMargins());
				// Activated before measuring, so `sizeHint` reflects the hidden children and zero
				// margins.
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
