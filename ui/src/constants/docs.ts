/** The guide section of the maker's documentation site; a model's guide is DOCS_BASE + "/" + its id. */
export const DOCS_BASE = 'https://docs.qorvi.com/docs';
