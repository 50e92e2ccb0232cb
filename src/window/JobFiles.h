#pragma once
// The files the update jobs exchange with the main application.
