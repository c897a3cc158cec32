/*
 * Checks that the texts of three editors are translated in the context named after the editor's
 * class. For each case, a translator that answers for that one context only is installed while the
 * editor is built. Each text it translates gets the prefix "T:", and then the editor's texts are
 * read and compared. A text looked up under any other context keeps its source form and fails the
 * comparison.
 */
#include "widgets/AcquisitionSequenceWidget.h"
#include "widgets/FrameAcquisitionWidget.h"
#include "widgets/TransducerWidget.h"

#include "WidgetTesting.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Velquari::US;
using Velquari::Testing::child;

namespace
{
	/// Translates only the texts of one context, by marking them.
	class MarkingTranslator : public QTranslator
	{
	public:
		explicit MarkingTranslator(QString context) : m_context(std::move(context)) {}
		// The disambiguation and plural count are ignored, so every text of the context gets the
		// same mark.
		QString translate(const char* context, const char* source, const char*, int) const override
		{
			// An empty QString tells Qt that this translator has no translation, so texts of other
			// contexts stay untranslated.
			return m_context == context ? QString("T:") + source : QString();
		}

	private:
		QString m_context;
	};

	/// The texts of an editor, each read through `read`, marked as translated in `context`.
	struct Case
	{
		const char* context;
		// Builds a new editor, so that its texts are looked up while the case's translator is
		// installed.
		std::function<std::unique_ptr<QWidget>()> make;
		std::function<QStringList(const QWidget&)> texts;
		QStringList expected;
	};
}

TEST(EditorTranslations, EveryTextGoesThroughTheContextOfItsClass)
{
	const Case cases[] = {
	    {"TransducerWidget", [] { return std::make_unique<TransducerWidget>(); },
	     [](const QWidget& w) {
		     return QStringList{child<QGroupBox>(w, "transducerTypeButtonsGroupBox")->title(),
		                        child<QPushButton>(w, "convexButton")->text(), child<QLabel>(w, "pitchLabel")->text(),
		                        child<QDoubleSpinBox>(w, "radiusDoubleSpinBox")->suffix()};
	     },
	     {"T:Transducer Type", "T:Convex", "T:Pitch", "T:mm"}},
	    {"FrameAcquisitionWidget", [] { return std::make_unique<FrameAcquisitionWidget>(); },
	     [](const QWidget& w) {
		     return QStringList{child<QGroupBox>(w, "divergingGroupBox")->title(),
		                        child<QLabel>(w, "numberDivergingLabel")->text(),
		                        child<QDoubleSpinBox>(w, "speedOfSoundDoubleSpinBox")->suffix()};
	     },
	     {"T:Diverging Wave", "T:Number emission per aperture", "T:m/s"}},
	    {"AcquisitionSequenceWidget", [] { return std::make_unique<AcquisitionSequenceWidget>(); },
	     [](const QWidget& w) {
		     return QStringList{child<QGroupBox>(w, "frameAcquisitionsGroupBox")->title(),
		                        child<QPushButton>(w, "applyButton")->text(),
		                        child<QListWidget>(w, "frameAcquisitionsListWidget")->item(0)->text()};
	     },
	     {"T:Frames", "T:Apply", "T:Frame Acquisition 1"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.context);
		MarkingTranslator translator(c.context);
		// Installed only around construction: the texts read afterwards show what was translated
		// while the editor set itself up.
		QCoreApplication::installTranslator(&translator);
		const std::unique_ptr<QWidget> editor = c.make();
		// Removed before the translator is destroyed at the end of the iteration.
		QCoreApplication::removeTranslator(&translator);
		EXPECT_EQ(c.texts(*editor), c.expected);
	}
}
