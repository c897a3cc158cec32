#pragma once

#include "model/FrameAcquisition.h"
#include "model/Transducer.h"

#include <QtCore/QMetaType>

// So that QSignalSpy keeps copies of the editors' signal arguments. Sequences are not declared:
// a copy of an empty sequence throws, so their tests record the emissions themselves.
Q_DECLARE_METATYPE(Velquari::US::Transducer)
Q_DECLARE_METATYPE(Velquari::US::FrameAcquisition)

namespace Velquari::Testing
{
	inline void registerEditorMetaTypes()
	{
		qRegisterMetaType<US::Transducer>();
		qRegisterMetaType<US::FrameAcquisition>();
	}
}
