#pragma once

#include "model/Transducer.h"

#include <velquari/Core/Properties.h>

#include <QtWidgets/QWidget>

#include <memory>

namespace Velquari::US
{
	/// Editor of one `Transducer`: linear or convex, pitch (mm), number of elements and radius of
	/// curvature (mm). What the user enters is kept as the transducer's configuration keys; the
	/// edited transducer follows them, and `transducerChanged` is emitted, only while they describe
	/// a usable array: at least 2 elements, a pitch above 0 and, for a convex array, a radius
	/// above 0. Otherwise the keys are shown and kept, and the transducer keeps its last usable state.
	class TransducerWidget : public QWidget
	{
		Q_OBJECT

	public:
		explicit TransducerWidget(QWidget* parent = nullptr);
		~TransducerWidget() override;

		/// Shows `transducer` without announcing it. A linear array keeps the radius shown before.
		void setTransducer(const Transducer& transducer);
		const Transducer& transducer() const { return m_transducer; }

		/// A linear array of 64 elements with a pitch of 0.15 mm (radius 50 mm kept for convex);
		/// announced.
		void setDefaultParameters();
		void switchLinear();
		void switchConvex();
		/// Shows the keys in the widgets without emitting anything.
		void updateGUI();
		/// Applies the keys to the transducer and announces it, when they describe a usable array.
		void createAndSignalTransducer();
		/// Connects the widgets' reactions; called once by the constructor.
		void initGUI();

	Q_SIGNALS:
		void transducerChanged(const Velquari::US::Transducer& transducer);

	private:
		struct Form;
		void switchType(const char* type);

		std::unique_ptr<Form> m_ui;
		Transducer m_transducer;
		Properties m_properties;
	};
}
