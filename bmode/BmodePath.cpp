/*
 * Gives the compute path for B-mode steps, read through chosenPath.
 */
#include "bmode/BmodePath.h"

namespace Velquari::US::BmodePath
{
	Path current() { return chosenPath(kEnvironmentVariable, "BmodePath"); }
}
