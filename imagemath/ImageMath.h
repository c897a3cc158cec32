#pragma once

/// Image-math expressions: leaves over images and constants, operator nodes, masks and selections,
/// evaluated per pixel on the GPU (GL) or the CPU (OpenMP).
///
///     Array<SharedImage const> in(&image);
///     auto db = (log(max(abs(in), Scalar<float>(1e-6f)) / Scalar<float>(ref)) / Scalar<float>(logf(10))) * 20.0;
///     std::unique_ptr<SharedImage> out = evaluateIntoNewImage<float>(db.clamp(-60.0, 0));
///
/// Trees are values: every node copies its children, leaves refer to images they do not own (keep the
/// images alive while a tree on them exists), and a mask leaf shares its image's mask.
#include <imagemath/Array.h>
#include <imagemath/DeviceStrategyWrapper.h>
#include <imagemath/Evaluation.h>
#include <imagemath/ExprBase.h>
#include <imagemath/FrameStatements.h>
#include <imagemath/Functors.h>
#include <imagemath/Masking.h>
#include <imagemath/Noise.h>
#include <imagemath/Operators.h>
#include <imagemath/Scalar.h>
#include <imagemath/Views.h>
