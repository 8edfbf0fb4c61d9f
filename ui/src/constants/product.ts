export const PRODUCT_NAME = 'Qorvi Duzuzoz Urarud';
