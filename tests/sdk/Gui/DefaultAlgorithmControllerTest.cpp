/*
 * Tests DefaultAlgorithmController, which builds a form with one widget per Algorithm parameter,
 * found by parameter name. Edits are passed back to the algorithm through configure, either at
 * once when configureOnChanged is set or on applyConfiguration. Refused configurations are logged
 * and the field reverts. Parameter changes from other threads reach the widgets only once the GUI
 * thread processes its events. The controller must also stay usable after the algorithm is
 * deleted. Knobs and Shapes are small algorithms built only for these checks.
 */
#include <velquari/Gui/DefaultAlgorithmController.h>

#include "WidgetTesting.h"
#include "support/LogCapture.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSpinBox>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

using namespace Velquari;
using Velquari::Testing::child;

namespace
{
	/// Four parameters of different types; refuses a gain above 5 by throwing, as a careless
	/// algorithm might.
	class Knobs : public Algorithm
	{
	public:
		Knobs()
		{
			// The attributes are strings, which the controller applies to the spin box; they are
			// checked in the first test.
			gain.setAttribute("min", "0");
			gain.setAttribute("max", "10");
			gain.setAttribute("step", "0.5");
			gain.setAttribute("decimals", "2");
			gain.setAttribute("suffix", " dB");
			taps.setAttribute("min", "1");
			taps.setAttribute("max", "101");
		}
		void configure(const Properties* p) override
		{
			double g = 0;
			// The algorithm throws only when the properties carry a gain above 5; otherwise it
			// configures as normal.
			if (p && p->param("gain", g) && g > 5)
				throw std::invalid_argument("gain above 5");
			Algorithm::configure(p);
		}
		void compute() override {}

		Parameter<double> gain{"gain", 1.5, this};
		Parameter<int> taps{"taps", 7, this};
		Parameter<bool> enabled{"enabled", true, this};
		Parameter<std::string> label{"label", "abc", this};
	};

	class DefaultAlgorithmControllerTest : public ::testing::Test
	{
	protected:
		// Edits then reconfigure the algorithm at once; one test turns this off again.
		DefaultAlgorithmControllerTest() { controller->setConfigureOnChanged(true); }

		QDoubleSpinBox* gain() { return child<QDoubleSpinBox>(*controller, "gain"); }
		QSpinBox* taps() { return child<QSpinBox>(*controller, "taps"); }

		Knobs knobs;
		// Declared after knobs, so the controller is destroyed first. The arguments give the
		// title, progress shown and compute hidden, as the first test checks.
		std::unique_ptr<DefaultAlgorithmController> controller =
		    std::make_unique<DefaultAlgorithmController>(&knobs, "Knobs", true, false);
	};
}

TEST_F(DefaultAlgorithmControllerTest, OneFieldPerParameterWithItsAttributes)
{
	EXPECT_EQ(controller->title(), "Knobs");
	EXPECT_TRUE(controller->showProgress());
	EXPECT_FALSE(controller->showCompute());
	EXPECT_EQ(controller->algorithm(), &knobs);
	EXPECT_EQ(gain()->minimum(), 0);
	EXPECT_EQ(gain()->maximum(), 10);
	EXPECT_EQ(gain()->singleStep(), 0.5);
	EXPECT_EQ(gain()->decimals(), 2);
	EXPECT_EQ(gain()->suffix(), " dB");
	EXPECT_EQ(gain()->value(), 1.5);
	EXPECT_EQ(taps()->minimum(), 1);
	EXPECT_EQ(taps()->maximum(), 101);
	EXPECT_EQ(taps()->value(), 7);
	EXPECT_TRUE(child<QCheckBox>(*controller, "enabled")->isChecked());
	EXPECT_EQ(child<QLineEdit>(*controller, "label")->text(), "abc");
	Testing::saveScreenshot(*controller, "DefaultAlgorithmController", 240);
}

TEST_F(DefaultAlgorithmControllerTest, EveryEditReconfiguresTheAlgorithm)
{
	gain()->setValue(3.5);
	EXPECT_EQ(knobs.gain.value(), 3.5);
	taps()->setValue(9);
	EXPECT_EQ(knobs.taps.value(), 9);
	// The box starts checked, so a click makes enabled false.
	child<QCheckBox>(*controller, "enabled")->click();
	EXPECT_FALSE(knobs.enabled.value());
	QLineEdit* label = child<QLineEdit>(*controller, "label");
	label->setText("xyz");
	// The text is applied when editingFinished is emitted, which the test does by hand.
	Q_EMIT label->editingFinished();
	EXPECT_EQ(knobs.label.value(), "xyz");
}

TEST_F(DefaultAlgorithmControllerTest, WithoutConfigureOnChangedEditsWaitForApply)
{
	controller->setConfigureOnChanged(false);
	gain()->setValue(2.5);
	taps()->setValue(11);
	// Without configureOnChanged, the algorithm keeps its old values until applyConfiguration.
	EXPECT_EQ(knobs.gain.value(), 1.5);
	EXPECT_EQ(knobs.taps.value(), 7);
	controller->applyConfiguration();
	EXPECT_EQ(knobs.gain.value(), 2.5);
	EXPECT_EQ(knobs.taps.value(), 11);
}

TEST_F(DefaultAlgorithmControllerTest, RefusedConfigurationIsLoggedAndTheFieldShowsTheAlgorithmsValue)
{
	// 4 is accepted first, so there is a known value to fall back to.
	gain()->setValue(4);
	Testing::LogCapture log;
	// 7 > 5, so configure throws; the controller catches the exception and logs it.
	gain()->setValue(7);  // would throw through Qt's signal delivery
	EXPECT_TRUE(log.contains(Log::Error, "DefaultAlgorithmController", "Configuring the algorithm failed: gain above 5"));
	EXPECT_EQ(knobs.gain.value(), 4);
	// Both the algorithm and the field keep the last accepted value.
	EXPECT_EQ(gain()->value(), 4);
	// 5 is not above 5, so it is accepted.
	gain()->setValue(5);
	EXPECT_EQ(knobs.gain.value(), 5);
}

TEST_F(DefaultAlgorithmControllerTest, ChangesFromWorkerThreadsRefreshOnTheGuiThread)
{
	std::thread worker([this] { knobs.taps = 42; });
	worker.join();
	EXPECT_EQ(taps()->value(), 7);  // queued to the GUI thread
	// Processing events delivers the queued refresh.
	QCoreApplication::processEvents();
	EXPECT_EQ(taps()->value(), 42);

	// Once the controller is gone, changes reach nothing (ASan would see a use after free).
	controller.reset();
	std::thread late([this] { knobs.taps = 43; });
	late.join();
	QCoreApplication::processEvents();
	knobs.gain = 2;
}

TEST(DefaultAlgorithmControllerLifetime, AControllerOutlivingItsAlgorithmLetsGoOfIt)
{
	auto knobs = std::make_unique<Knobs>();
	DefaultAlgorithmController controller(knobs.get(), "", false, false);
	controller.setConfigureOnChanged(true);
	// A change made on this thread is shown at once, unlike the queued change above.
	knobs->taps = 9;  // on this thread: shown at once
	EXPECT_EQ(child<QSpinBox>(controller, "taps")->value(), 9);

	knobs.reset();
	QCoreApplication::processEvents();
	// The fields stay; edits, refreshes and the controller's end touch nothing of the algorithm
	// (AddressSanitizer would report a use after free).
	EXPECT_EQ(child<QSpinBox>(controller, "taps")->value(), 9);
	// Each call here runs after the algorithm has been destroyed.
	child<QDoubleSpinBox>(controller, "gain")->setValue(3);
	controller.updateGUI();
	controller.setConfigureOnChanged(false);
	child<QSpinBox>(controller, "taps")->setValue(4);
	controller.applyConfiguration();
}

namespace
{
	/// Parameters whose names, lists and vectors a generic panel must make readable.
	class Shapes : public Algorithm
	{
	public:
		Shapes()
		{
			// An irregularly spaced list, which the controller trims into combo box items; the
			// colon stays part of an item.
			beamformerType.setAttribute("values", "Plain, Weighted ,Debug: Start");
			samplingFrequency.setAttribute("suffix", "MHz");
			fNumber.setAttribute("label", "Aperture f-number");
			outputSize.setAttribute("min", "1");
			outputSize.setAttribute("max", "4096");
		}
		void compute() override {}

		Parameter<int> beamformerType{"beamformerType", 1, this};
		Parameter<double> samplingFrequency{"samplingFrequency", 20, this};
		Parameter<double> fNumber{"fNumber", 1, this};
		Parameter<Eigen::Vector2i> outputSize{"outputSize", Eigen::Vector2i(256, 1024), this};
		Parameter<Eigen::Vector3d> origin{"origin", Eigen::Vector3d(0.5, 10, 0), this};
		Parameter<bool> useGPU{"useGPU", false, this};
	};

	// Gives the form label's text for a field, or an empty string when the layout is not a
	// QFormLayout or the field has no label.
	QString labelOf(QWidget& panel, const char* field)
	{
		auto* layout = qobject_cast<QFormLayout*>(panel.layout());
		auto* label = layout ? qobject_cast<QLabel*>(layout->labelForField(child<QWidget>(panel, field))) : nullptr;
		return label ? label->text() : QString();
	}
}

TEST(DefaultAlgorithmControllerFields, LabelsInWordsWithUnitsChoicesAndOneBoxPerVectorElement)
{
	Shapes shapes;
	DefaultAlgorithmController panel(&shapes, "Shapes", false, false);
	panel.setConfigureOnChanged(true);

	// Camel-case names become capitalized words, with GPU kept in capitals. A suffix is added in
	// parentheses, and a "label" attribute replaces the derived text.
	const std::pair<const char*, const char*> labels[] = {
	    {"beamformerType", "Beamformer type"}, {"samplingFrequency", "Sampling frequency (MHz)"},
	    {"fNumber", "Aperture f-number"},      {"outputSize", "Output size"},
	    {"origin", "Origin"},                  {"useGPU", "Use GPU"},
	};
	for (const auto& [field, label] : labels)
		EXPECT_EQ(labelOf(panel, field), label) << field;

	auto* type = child<QComboBox>(panel, "beamformerType");
	ASSERT_EQ(type->count(), 3);
	EXPECT_EQ(type->itemText(1), "Weighted");
	EXPECT_EQ(type->itemText(2), "Debug: Start");
	// The combo box index is the int value, so the default 1 selects the second item.
	EXPECT_EQ(type->currentIndex(), 1);
	type->setCurrentIndex(2);
	EXPECT_EQ(shapes.beamformerType.value(), 2);

	// Each vector element gets its own box, named after the parameter followed by the element's
	// index.
	auto* columns = child<QSpinBox>(panel, "outputSize0");
	auto* rows = child<QSpinBox>(panel, "outputSize1");
	EXPECT_EQ(columns->value(), 256);
	EXPECT_EQ(rows->value(), 1024);
	// The min and max attributes apply to every element.
	EXPECT_EQ(rows->minimum(), 1);
	EXPECT_EQ(rows->maximum(), 4096);
	rows->setValue(2000);
	// Editing one element writes the whole vector, keeping the other elements.
	EXPECT_EQ(shapes.outputSize.value(), Eigen::Vector2i(256, 2000));
	child<QDoubleSpinBox>(panel, "origin1")->setValue(12.5);
	EXPECT_EQ(shapes.origin.value(), Eigen::Vector3d(0.5, 12.5, 0));

	// Changes made elsewhere reach every element.
	Properties p;
	p.setParam("outputSize", Eigen::Vector2i(64, 512));
	p.setParam("beamformerType", 0);
	// Configured from outside the panel; the events are processed and updateGUI is called before
	// the fields are read.
	shapes.configure(&p);
	QCoreApplication::processEvents();
	panel.updateGUI();
	EXPECT_EQ(columns->value(), 64);
	EXPECT_EQ(rows->value(), 512);
	EXPECT_EQ(type->currentIndex(), 0);
	Testing::saveScreenshot(panel, "DefaultAlgorithmControllerFields", 320);
}
